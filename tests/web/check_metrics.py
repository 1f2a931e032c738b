#!/usr/bin/env python3
"""Drives the real server over loopback and reads GET /metrics with Prometheus' own parser.

Usage: check_metrics.py WRAPPER SERVE_BINARY

SERVE_BINARY is metrics_serve, run under WRAPPER (umockdev-wrapper): the API and the USB
monitor on one emulated drawer, 06e5:0001, closed. The script sends a known sequence of
requests and checks that the counters, histograms and gauges parsed by python3-prometheus-client
(the text format 0.0.4 parser) moved by exactly what was sent. Exit 0 when all holds, 1 when
not, 77 (reported as skipped) when python3-prometheus-client is not installed.
"""
import http.client
import json
import socket
import subprocess
import sys
import time

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("prometheus_client is not installed for " + sys.executable +
          " (scripts/install-deps.sh installs python3-prometheus-client)")
    sys.exit(77)

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
KEY = "secret"
VIDPID = "06e5:0001"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


class Server:
    def __init__(self, port):
        self.port = port

    def request(self, method, path, headers=None):
        """(status, headers, body) of one request on a connection of its own; no redirect is
        followed."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, answer.getheader("Content-Type"), answer.read().decode()
        finally:
            conn.close()

    def refused(self, request):
        """The status of the answer to raw request bytes, sent on a connection of their own and
        read until the server closes it (it does after a refusal)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            try:
                conn.sendall(request)
            except OSError:
                pass  # the server may stop reading part-way; its answer comes all the same
            answer = b""
            while chunk := conn.recv(65536):
                answer += chunk
        return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0

    def scrape(self):
        """Every sample of GET /metrics: {(name, sorted label pairs): value}, and the families."""
        status, content_type, body = self.request("GET", "/metrics")
        check(status == 200, f"GET /metrics answered {status}")
        check(content_type == CONTENT_TYPE, f"GET /metrics Content-Type {content_type!r}")
        families = list(text_string_to_metric_families(body))
        samples = {}
        for family in families:
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        return samples, families


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def wait_until(what, predicate, bound=30):
    """Scrapes until predicate(samples) holds, at most bound seconds."""
    until = time.monotonic() + bound
    while True:
        samples, _ = server.scrape()
        if predicate(samples):
            return samples
        if time.monotonic() > until:
            failures.append(f"gave up waiting for {what}")
            return samples
        time.sleep(0.02)


def delta(before, after, name, **labels):
    return value(after, name, **labels) - value(before, name, **labels)


def histogram_routes(samples, name):
    return {dict(labels)["route"] for (n, labels) in samples if n == name + "_count"}


def check_histograms(samples, name, label):
    """Cumulative buckets that never fall and end at +Inf with the count."""
    series = {}
    for (n, labels), v in samples.items():
        if n == name + "_bucket":
            d = dict(labels)
            le = float(d.pop("le"))
            series.setdefault(tuple(sorted(d.items())), []).append((le, v))
    check(series, f"{name} has no series")
    for key, buckets in series.items():
        buckets.sort()
        counts = [v for _, v in buckets]
        check(counts == sorted(counts), f"{name}{key}: buckets fall: {buckets}")
        check(buckets[-1][0] == float("inf"), f"{name}{key}: no +Inf bucket")
        check(buckets[-1][1] == value(samples, name + "_count", **dict(key)),
              f"{name}{key}: +Inf bucket differs from the count")


def set_drawer(process, status):
    """Sets the emulated drawer's status byte ("open" or "closed")."""
    process.stdin.write(status + "\n")
    process.stdin.flush()
    check(process.stdout.readline() == "ok\n", f"metrics_serve did not take {status!r}")


def main():
    global server
    wrapper, serve = sys.argv[1], sys.argv[2]
    process = subprocess.Popen([wrapper, serve], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        server = Server(int(process.stdout.readline()))
        run()
        run_refusals()
        run_open_drawer(process)
    finally:
        process.stdin.close()
        process.wait(timeout=60)
    check(process.returncode == 0, f"metrics_serve ended with {process.returncode}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("GET /metrics: every count followed the requests")
    return 0


def run():
    requests = "kcd_http_requests_total"
    operations = "kcd_drawer_operations_total"
    # The monitor registers the emulated drawer at its first bus check.
    start = wait_until("the drawer to be registered",
                       lambda s: value(s, "kcd_drawers_connected") == 1)
    status, content_type, body = server.request("GET", "/healthz")
    check((status, content_type) == (200, "application/json"),
          f"GET /healthz answered {status} {content_type}")
    check(json.loads(body) == {"status": "ok", "usb_monitor": "running", "drawers": 1},
          f"GET /healthz body {body}")
    check(body == '{"status": "ok", "usb_monitor": "running", "drawers": 1}',
          f"GET /healthz body {body!r}")

    before, _ = server.scrape()
    for _ in range(3):
        check(server.request("GET", "/till/status")[0] == 200, "GET /till/status failed")
    sent = [("GET", "/till/06e5:0009/status", 404),
            # Raw client text never becomes a label value: the pattern does.
            ("GET", "/till/%22evil%0A%5C/status", 404),
            ("GET", "/till", 301),       # the router's redirect to /till/
            ("POST", "/metrics", 405)]   # the router's own answer
    for method, path, want in sent:
        got = server.request(method, path)[0]
        check(got == want, f"{method} {path} answered {got}, want {want}")
    middle, _ = server.scrape()

    expected = [
        (("GET /till/status", "200"), 3),
        (("GET /till/{vidpid}/status", "404"), 2),
        (("unmatched", "301"), 1),
        (("unmatched", "405"), 1),
        (("GET /metrics", "200"), 1),  # the scrape before; a scrape does not see itself
    ]
    for (route, code), want in expected:
        got = delta(before, middle, requests, route=route, status=code)
        check(got == want, f"{requests}{{route={route!r}, status={code}}} moved by {got}, want {want}")
    got = delta(before, middle, operations, vidpid=VIDPID, operation="status", result="ok")
    check(got == 3, f"status reads on the drawer moved by {got}, want 3")
    got = delta(before, middle, "kcd_drawer_operation_duration_seconds_count", operation="status")
    check(got == 3, f"status read time observations moved by {got}, want 3")

    for _ in range(2):
        status = server.request("PUT", "/till/open", {"x-api-key": KEY})[0]
        check(status == 200, f"PUT /till/open answered {status}")
    status = server.request("PUT", "/till/open")[0]
    check(status == 401, f"PUT /till/open without the key answered {status}")
    after, families = server.scrape()

    for (route, code), want in [(("PUT /till/open", "200"), 2), (("PUT /till/open", "401"), 1)]:
        got = delta(middle, after, requests, route=route, status=code)
        check(got == want, f"{requests}{{route={route!r}, status={code}}} moved by {got}, want {want}")
    got = delta(middle, after, operations, vidpid=VIDPID, operation="open", result="ok")
    check(got == 2, f"opens of the drawer moved by {got}, want 2")
    check(delta(start, after, operations, vidpid=VIDPID, operation="open", result="error") == 0,
          "an open counted as failed")

    # Every request counted once in the counter and once in its route's histogram.
    for route in histogram_routes(after, "kcd_http_request_duration_seconds"):
        counted = sum(v for (n, labels), v in after.items()
                      if n == requests
                      if dict(labels).get("route") == route)
        timed = value(after, "kcd_http_request_duration_seconds_count", route=route)
        check(counted == timed, f"route {route}: {counted} counted, {timed} timed")
    check_histograms(after, "kcd_http_request_duration_seconds", "route")
    check_histograms(after, "kcd_drawer_operation_duration_seconds", "operation")

    routes = {dict(labels).get("route") for (n, labels) in after if n == requests}
    check(routes <= {"GET /till/status", "GET /till/{vidpid}/status", "PUT /till/open",
                     "GET /metrics", "GET /healthz", "unmatched"}, f"routes counted: {routes}")
    for (n, labels), _ in after.items():
        for _, label_value in labels:
            check("evil" not in label_value and "0009" not in label_value,
                  f"raw request text in a label: {n} {labels}")

    check(value(after, "kcd_drawers_connected") == 1, "kcd_drawers_connected is not 1")
    for state in ("starting", "running", "restarting", "stopped"):
        want = 1 if state == "running" else 0
        check(value(after, "kcd_usb_monitor_state", state=state) == want,
              f"kcd_usb_monitor_state{{state={state}}} is not {want}")
    check(value(after, "kcd_usb_monitor_restarts_total") == 0, "the monitor restarted")
    check(value(after, "kcd_http_open_connections") >= 1, "no open connection while scraping")

    now = time.time()
    start_time = value(after, "process_start_time_seconds")
    check(now - 600 < start_time <= now + 1, f"process_start_time_seconds {start_time}")
    check(0 < value(after, "process_open_fds") <= value(after, "process_max_fds"),
          "process_open_fds out of range")
    resident = value(after, "process_resident_memory_bytes")
    check(0 < resident <= value(after, "process_virtual_memory_bytes"),
          "resident memory out of range")
    check(value(after, "process_cpu_seconds_total") >= value(before, "process_cpu_seconds_total")
          >= 0, "process_cpu_seconds_total fell")

    types = {f.name: f.type for f in families}
    want_types = {"kcd_drawers_connected": "gauge", "kcd_drawer_open_seconds": "gauge",
                  "kcd_drawer_operations": "counter",
                  "kcd_drawer_operation_duration_seconds": "histogram",
                  "kcd_http_requests": "counter",
                  "kcd_http_request_duration_seconds": "histogram",
                  "kcd_http_refusals": "counter", "kcd_tls_handshake_failures": "counter",
                  "kcd_http_client_connections_refused": "counter",
                  "kcd_http_open_connections": "gauge", "kcd_log_lines": "counter",
                  "kcd_usb_monitor_restarts": "counter", "kcd_usb_monitor_state": "gauge",
                  "process_cpu_seconds": "counter", "process_resident_memory_bytes": "gauge",
                  "process_virtual_memory_bytes": "gauge", "process_open_fds": "gauge",
                  "process_max_fds": "gauge", "process_start_time_seconds": "gauge"}
    check(types == want_types, f"families {types}")
    for family in families:
        check(family.documentation, f"{family.name} has no HELP text")


def run_refusals():
    """Requests the server refuses before routing are counted by status, and only there."""
    name = "kcd_http_refusals_total"
    requests = "kcd_http_requests_total"
    before, _ = server.scrape()
    sent = [(b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: h\r\nBad field\r\n\r\n", 400),
            (b"PUT /till/open HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 413),
            (b"GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + b"x" * (1 << 20) + b"\r\n\r\n", 431)]
    for request, want in sent:
        got = server.refused(request)
        check(got == want, f"{request[:40]!r} answered {got}, want {want}")
    after, _ = server.scrape()
    for code, want in [("400", 2), ("413", 1), ("431", 1), ("408", 0), ("503", 0)]:
        got = delta(before, after, name, status=code)
        check(got == want, f"{name}{{status={code}}} moved by {got}, want {want}")
    counted = {labels: v - value(before, n, **dict(labels))
               for (n, labels), v in after.items() if n == requests}
    moved = {labels: d for labels, d in counted.items() if d}
    check(moved == {(("route", "GET /metrics"), ("status", "200")): 1},
          f"refusals moved {requests}: {moved}")


def run_open_drawer(process):
    """kcd_drawer_open_seconds follows what the drawer's reads show."""
    name = "kcd_drawer_open_seconds"
    check(server.request("GET", "/till/status")[0] == 200, "GET /till/status failed")
    samples, _ = server.scrape()
    check(value(samples, name, vidpid=VIDPID) == 0 and (name, (("vidpid", VIDPID),)) in samples,
          f"{name} of a closed drawer is not 0")
    set_drawer(process, "open")
    status, _, body = server.request("GET", "/till/status")
    check(status == 200 and '"open"' in body, f"GET /till/status of the open drawer: {body}")
    samples = wait_until("the open drawer's seconds to grow",
                         lambda s: value(s, name, vidpid=VIDPID) > 0)
    first = value(samples, name, vidpid=VIDPID)
    samples = wait_until("the open drawer's seconds to grow again",
                         lambda s: value(s, name, vidpid=VIDPID) > first)
    set_drawer(process, "closed")
    status, _, body = server.request("GET", "/till/status")
    check(status == 200 and '"closed"' in body, f"GET /till/status of the shut drawer: {body}")
    samples, families = server.scrape()
    check(value(samples, name, vidpid=VIDPID) == 0, f"{name} of the shut drawer is not 0")
    types = {f.name: f.type for f in families}
    check(types.get(name) == "gauge", f"{name} is a {types.get(name)}")


if __name__ == "__main__":
    sys.exit(main())
