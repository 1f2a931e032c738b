#!/usr/bin/env python3
"""Fetches GET /openapi.json from the real server over loopback and validates it.

Usage: validate_openapi.py SERVE_BINARY VERSION_TEXT GOLDEN_DIR

SERVE_BINARY is openapi_serve (it prints its port and serves until its standard input closes).
The document must fit the OpenAPI Initiative's published schema of OpenAPI 3.1 documents
(schemas/openapi-3.1.json, checked with python3-jsonschema), and pass what that schema leaves
out: every "$ref" leads somewhere, every schema is a valid JSON Schema 2020-12, every "{name}"
in a path is a path parameter of its operations and the other way round, operationIds are
unique. It must name this server (http://<Host>) and carry the service's version. Every
example it gives must fit the schema it is given for, and so must the drawer lists in
GOLDEN_DIR (real answers of GET /till/). Exit 0 when all holds, 1 when not, 77 (reported as
skipped) when python3-jsonschema is not installed.
"""
import json
import os
import re
import subprocess
import sys
import urllib.request

try:
    import jsonschema
except ImportError:
    print("jsonschema is not installed for " + sys.executable +
          " (scripts/install-deps.sh installs python3-jsonschema)")
    sys.exit(77)

OAS_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schemas",
                          "openapi-3.1.json")


def fetch(port):
    """The answer to GET /openapi.json on 127.0.0.1:port, through no proxy."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/openapi.json", timeout=30) as answer:
        return answer.status, answer.headers.get("Content-Type"), answer.read()


def schema_errors(document, schema, value):
    """Where value does not fit schema; the schema's "$ref"s point into document."""
    root = dict(document)
    root.pop("$id", None)
    root.update(schema)
    validator = jsonschema.Draft202012Validator(root)
    return [f"{list(e.absolute_path)}: {e.message[:300]}" for e in validator.iter_errors(value)]


def walk(value, where=""):
    """Every (where, object) pair inside value, objects and lists alike."""
    if isinstance(value, dict):
        yield where, value
        for key, item in value.items():
            yield from walk(item, f"{where}/{key}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from walk(item, f"{where}/{index}")


def resolve(document, ref):
    """The object a local "$ref" names, or None."""
    if not ref.startswith("#/"):
        return None
    node = document
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def structure_errors(document):
    """What the published schema of OpenAPI documents does not check."""
    failures = []
    for where, node in walk(document):
        ref = node.get("$ref")
        if isinstance(ref, str) and resolve(document, ref) is None:
            failures.append(f"{where}: $ref {ref} leads nowhere")
    schemas = list(document.get("components", {}).get("schemas", {}).items())
    for path, item in document.get("paths", {}).items():
        for method, operation in item.items():
            if method == "parameters":
                continue
            for status, answer in operation.get("responses", {}).items():
                for media_type, media in answer.get("content", {}).items():
                    if "schema" in media:
                        schemas.append((f"{method} {path} {status} {media_type}", media["schema"]))
    for name, schema in schemas:
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as error:
            failures.append(f"schema {name}: {error.message[:300]}")
    operation_ids = []
    for path, item in document.get("paths", {}).items():
        named = set(re.findall(r"{([^}]+)}", path))
        shared = item.get("parameters", [])
        for method, operation in item.items():
            if method == "parameters":
                continue
            parameters = [resolve(document, p["$ref"]) if "$ref" in p else p
                          for p in shared + operation.get("parameters", [])]
            in_path = {p["name"] for p in parameters if p and p.get("in") == "path"}
            if in_path != named:
                failures.append(f"{method} {path}: path parameters {sorted(in_path)}, "
                                f"want {sorted(named)}")
            if "operationId" in operation:
                operation_ids.append(operation["operationId"])
    for repeated in sorted({i for i in operation_ids if operation_ids.count(i) > 1}):
        failures.append(f"operationId {repeated} is used more than once")
    return failures


def example_errors(document):
    """Examples of the JSON answers that do not fit their schema."""
    failures = []
    for path, item in document["paths"].items():
        for method, operation in item.items():
            if method == "parameters":
                continue
            for status, answer in operation["responses"].items():
                media = answer.get("content", {}).get("application/json", {})
                for name, example in media.get("examples", {}).items():
                    for error in schema_errors(document, media["schema"], example["value"]):
                        failures.append(f"{method} {path} {status} example {name}: {error}")
    return failures


def main():
    serve, version, golden = sys.argv[1], sys.argv[2], sys.argv[3]
    server = subprocess.Popen([serve], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        status, content_type, body = fetch(port)
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    failures = []
    if status != 200 or content_type != "application/json":
        failures.append(f"answer {status} {content_type}, want 200 application/json")
    document = json.loads(body)
    with open(OAS_SCHEMA, encoding="utf-8") as f:
        oas = json.load(f)
    for error in jsonschema.Draft202012Validator(oas).iter_errors(document):
        failures.append(f"invalid at {list(error.absolute_path)}: {error.message[:300]}")
    failures += structure_errors(document)
    servers = [s.get("url") for s in document.get("servers", [])]
    if servers != [f"http://127.0.0.1:{port}"]:
        failures.append(f"servers {servers}, want the request's Host")
    failures += example_errors(document)
    for name in ("list_emulated.json", "list_example.json"):
        with open(os.path.join(golden, name), encoding="utf-8") as f:
            answer = json.load(f)
        for error in schema_errors(document, {"$ref": "#/components/schemas/DrawerList"}, answer):
            failures.append(f"{name} does not fit DrawerList: {error}")
    if document.get("info", {}).get("version") != version:
        failures.append(f"info.version {document.get('info', {}).get('version')!r}, "
                        f"want {version!r}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"GET /openapi.json: valid OpenAPI {document['openapi']}, "
          f"{len(document['paths'])} paths")
    return 0


if __name__ == "__main__":
    sys.exit(main())
