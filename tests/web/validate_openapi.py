#!/usr/bin/env python3
"""Fetches GET /openapi.json from the real server over loopback and validates it.

Usage: validate_openapi.py SERVE_BINARY VERSION_TEXT GOLDEN_DIR

SERVE_BINARY is openapi_serve (it prints its port and serves until its standard input closes).
The document must pass openapi-spec-validator's OpenAPI 3.1 checks, name this server
(http://<Host>) and carry the service's version. Every example it gives must fit the schema it
is given for, and so must the drawer lists in GOLDEN_DIR (real answers of GET /till/).
Exit 0 when all holds, 1 when not, 77 (reported as skipped) when openapi-spec-validator is not
installed.
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

try:
    import jsonschema
    from openapi_spec_validator import OpenAPIV31SpecValidator
    from openapi_spec_validator.readers import read_from_filename
except ImportError:
    print("openapi-spec-validator is not installed for " + sys.executable +
          " (scripts/install-deps.sh says how to get it)")
    sys.exit(77)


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
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "openapi.json")
        with open(path, "wb") as out:
            out.write(body)
        document, _ = read_from_filename(path)
        for error in OpenAPIV31SpecValidator(document).iter_errors():
            failures.append(f"invalid: {error.message}")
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
