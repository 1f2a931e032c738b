#!/usr/bin/env python3
"""A real browser as the client: headless Chromium loads a page of another origin whose script
asks the service for the drawer's status, opens it with the API key and follows /till/events
with an EventSource until the first event.

Usage: browser_test.py DRAWER_EMULATOR SERVICE_BINARY

The service runs under the drawer emulator (one 06e5:0001 drawer) in a temporary folder, once
per case of CASES:
- a page of a second local http:// origin, allowed in server.allowed_origins: all three calls
  succeed and the drawer receives its kick; with another origin allowed instead, the browser
  refuses every answer to the page and the drawer receives nothing;
- a page of a public https:// origin (allowed), calling the service on http://127.0.0.1, as a
  web POS on the internet does. The page is served over TLS with a certificate made here with
  the openssl command, and marked public with --ip-address-space-overrides; the service is
  marked local (a till on the shop's network), or left in its own space, loopback. The local
  or the loopback network permission is granted, or none, with the DevTools protocol's
  Browser.grantPermissions for the page's origin, as a managed till gets it by policy.

What Chromium 156 did (measured while writing this test):
- It sends no Access-Control-Request-Private-Network header; the preflight is plain CORS.
- Browser.grantPermissions takes localNetworkAccess, localNetwork and loopbackNetwork (an
  unknown name is refused with -32602), but only the permission of the service's address space
  lets the page through: localNetwork for a local address, loopbackNetwork for loopback.
  localNetworkAccess alone, or the other space's permission, lets nothing through.
- Once granted, fetch and EventSource from the https:// page to http:// work with an IP
  literal or a .local name (the mixed-content exemption); to another name fetch needs
  targetAddressSpace, and EventSource fails.
- Without the grant every call fails as a network error (fetch: TypeError; EventSource: error)
  before any request reaches the service, preflight included.
- An http:// page marked local calls a loopback or local service without any grant.

Exit 0 when all holds, 1 when not, 77 (reported as skipped) when Chromium is not installed.
"""
import collections
import fcntl
import http.server
import json
import os
import queue
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from listening_port import wait_listening_port

KEY = "b" * 64
DRAWER = "06e5:0001"
KICK = f"drawer {DRAWER} received: 5e 48 48"
BOUND = 60  # seconds any one step may take before the test gives up

# The page's script leaves its findings in `finished`, a promise of the lines it saw.
PAGE = """<!doctype html>
<html><body><script>
const base = "http://127.0.0.1:SERVICE_PORT";
async function call(method, path, headers) {
  try {
    const answer = await fetch(base + path, {method, headers});
    return answer.status + " " + (await answer.text());
  } catch (e) {
    return "refused: " + e.name;
  }
}
function firstEvent() {
  return new Promise((resolve) => {
    const events = new EventSource(base + "/till/events");
    events.addEventListener("drawer", (e) => { events.close(); resolve(e.data); });
    events.onerror = () => { events.close(); resolve("error"); };
  });
}
window.finished = (async () => {
  const status = await call("GET", "/till/status", {});
  const open = await call("PUT", "/till/open", {"x-api-key": "API_KEY"});
  const event = await firstEvent();
  return "status=" + status + "\\nopen=" + open + "\\nevents=" + event + "\\ndone";
})();
</script></body></html>
"""

# public: the page is https:// and marked public; else http://, in loopback like the service.
# allowed: the page's origin is in server.allowed_origins (else another one is).
# space: the address space the service is marked with, None for its own (loopback).
# grant: the permissions granted to the page's origin.
Case = collections.namedtuple("Case", "name public allowed space grant works")
CASES = [
    Case("allowed origin", False, True, None, (), True),
    Case("other origin", False, False, None, (), False),
    Case("public page, local service, granted", True, True, "local", ("localNetwork",), True),
    Case("public page, local service, not granted", True, True, "local", (), False),
    Case("public page, loopback service, granted", True, True, None, ("loopbackNetwork",), True),
    Case("public page, loopback service, local granted", True, True, None, ("localNetwork",),
         False),
]


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 made with the openssl command: (cert, key)."""
    cert, key = os.path.join(folder, "page-cert.pem"), os.path.join(folder, "page-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=BOUND)
    return cert, key


class PageServer:
    """The page's own origin: a small server on another loopback port, over TLS when given a
    certificate."""

    def __init__(self, certificate=None):
        self.page = ""  # set once the service's port is known
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.port = self.server.server_address[1]
        self.origin = f"{scheme}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class EmulatedService:
    """drawer-emulator running the service in folder, in a process group of its own."""

    def __init__(self, emulator, service, folder):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.stderr = open(os.path.join(folder, "stderr.txt"), "wb")
        self.process = subprocess.Popen(
            [emulator, "--drawer", DRAWER, "--", service], cwd=folder, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
            start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_output(self, wanted):
        """Reads the emulator's lines until wanted shows; False when the bound passes first."""
        if wanted in self.seen:
            return True
        while True:
            try:
                line = self.lines.get(timeout=BOUND)
            except queue.Empty:
                return False
            self.seen.append(line)
            if line == wanted:
                return True

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=BOUND)
        self.stderr.close()


def wait_listening(service):
    """The port the service (started on port 0) got, or 0 when it did not listen in time."""
    return wait_listening_port(service.process.pid, BOUND,
                               alive=lambda: service.process.poll() is None)


class Browser:
    """Headless Chromium driven over the DevTools protocol on --remote-debugging-pipe: it reads
    JSON messages on its fd 3 and writes them on its fd 4, each ended by a NUL byte."""

    def __init__(self, chromium, profile, flags):
        read_end, self.to_browser = os.pipe()
        self.from_browser, write_end = os.pipe()
        # The browser's ends go above 4, so that putting one on 3 or 4 never covers the other.
        to_browser, from_browser = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                                    for fd in (read_end, write_end))
        os.close(read_end)
        os.close(write_end)
        command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                   f"--user-data-dir={profile}", "--remote-debugging-pipe"] + flags
        # The shell puts the pipe's ends on the descriptors Chromium reads and writes.
        wrapper = ["/bin/bash", "-c", f'exec "$0" "$@" 3<&{to_browser} 4>&{from_browser}']
        self.stderr = open(profile + "-stderr.txt", "wb")
        self.process = subprocess.Popen(
            wrapper + command, pass_fds=(to_browser, from_browser), stdin=subprocess.DEVNULL,
            stdout=self.stderr, stderr=self.stderr, env=dict(os.environ, HOME=profile),
            start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.events = []
        self.last_id = 0

    def send(self, method, params=None, session=None):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.last_id

    def receive(self, until, wanted):
        """The first message (events kept aside) for which wanted is true; raises TimeoutError
        when the browser says nothing of the kind before until (monotonic time)."""
        for message in self.events:
            if wanted(message):
                self.events.remove(message)
                return message
        while True:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                message = json.loads(text)
                if wanted(message):
                    return message
                if "method" in message:
                    self.events.append(message)
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            data = os.read(self.from_browser, 65536)
            if not data:
                raise TimeoutError("the browser closed its pipe")
            self.buffer += data

    def call(self, method, params=None, session=None):
        """The result of one command; raises RuntimeError with the browser's error."""
        sent = self.send(method, params, session)
        answer = self.receive(time.monotonic() + BOUND, lambda m: m.get("id") == sent)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=BOUND)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=BOUND)
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.stderr.close()


def run_page(chromium, url, profile, flags, grant):
    """Loads url in headless Chromium, after granting the page's origin the permissions in
    grant, and returns the text the page's script ended with."""
    browser = Browser(chromium, profile, flags)
    try:
        if grant:
            origin = url[:url.index("/", url.index("//") + 2)]
            browser.call("Browser.grantPermissions", {"permissions": list(grant), "origin": origin})
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Page.enable", session=session)
        browser.call("Page.navigate", {"url": url}, session)
        browser.receive(time.monotonic() + BOUND,
                        lambda m: m.get("method") == "Page.loadEventFired"
                        and m.get("sessionId") == session)
        answer = browser.call("Runtime.evaluate", {"expression": "window.finished",
                                                   "awaitPromise": True, "returnByValue": True},
                              session)
        return answer["result"].get("value", "no result in the page: %r" % answer)
    except (TimeoutError, RuntimeError, KeyError) as e:
        with open(profile + "-stderr.txt") as said:
            return f"the browser failed: {e}; it wrote: {said.read()[-1500:]}"
    finally:
        browser.close()


def browser_flags(case, page_server, service_port):
    """The flags that put the page and the service in the case's address spaces."""
    if not case.public:
        return []
    spaces = [f"127.0.0.1:{page_server.port}=public"]
    if case.space:
        spaces.append(f"127.0.0.1:{service_port}={case.space}")
    return ["--ignore-certificate-errors", "--ip-address-space-overrides=" + ",".join(spaces)]


def page_failures(case, lines, kicked, log):
    """What is wrong with what the page saw, the drawer received and the service logged."""
    failures = []
    if case.works:
        if not (len(lines) == 4 and lines[0].startswith("status=200 ")
                and '"status": "closed"' in lines[0] and lines[1].startswith("open=200 ")
                and lines[2].startswith("events={") and f'"vidpid": "{DRAWER}"' in lines[2]
                and lines[3] == "done"):
            failures.append(f"the page saw {lines!r}")
        if not kicked:
            failures.append("the drawer received no kick")
        return failures
    if lines != ["status=refused: TypeError", "open=refused: TypeError", "events=error", "done"]:
        failures.append(f"the page saw {lines!r}")
    if kicked:
        failures.append("the drawer was kicked")
    if "[PUT] /till/open" in log:
        failures.append("the open request reached the service")
    # Without the permission the browser sends nothing at all.
    if case.public and "] /till/" in log:
        failures.append("a request of the page reached the service")
    return failures


def one_run(emulator, binary, chromium, work, certificate, case):
    """One service run; the failures it saw."""
    folder = tempfile.mkdtemp(dir=work)
    page_server = PageServer(certificate if case.public else None)
    allowed = page_server.origin if case.allowed else "https://pos.example.com"
    with open(os.path.join(folder, "config.yaml"), "w") as config:
        config.write("server:\n    port: 0\n    host: 127.0.0.1\n"
                     f"    allowed_origins:\n        - {allowed}\n"
                     "settings:\n    timer_interval_ms: 50\n"
                     f"allowed_cash_drawers:\n    {DRAWER}:\n        vidpid: {DRAWER}\n"
                     f"        name: Till\nsecurity:\n    api_key: {KEY}\n")
    service = EmulatedService(emulator, binary, folder)
    try:
        if not service.wait_output(f"drawer {DRAWER} plugged"):
            return [f"{case.name}: the emulator did not plug the drawer"]
        service_port = wait_listening(service)
        if not service_port:
            return [f"{case.name}: the service did not listen: "
                    + open(os.path.join(folder, "stderr.txt")).read()]
        page_server.page = PAGE.replace("SERVICE_PORT", str(service_port)).replace("API_KEY", KEY)
        # The drawer is in the registry once the service has logged it.
        log = os.path.join(folder, "cashdrawer.log")
        for _ in range(BOUND * 20):
            if os.path.exists(log) and "cashdrawer added" in open(log).read():
                break
            threading.Event().wait(0.05)
        else:
            return [f"{case.name}: the service did not find the drawer"]
        result = run_page(chromium, page_server.origin + "/", os.path.join(folder, "profile"),
                          browser_flags(case, page_server, service_port), case.grant)
        # Everything the drawer received before the page finished shows before this answer.
        service.command("status closed")
        failures = []
        if not service.wait_output(f"drawer {DRAWER} status 0x00"):
            failures.append("the emulator did not answer")
        lines = result.split("\n")
        print(f"{case.name}, the page saw: " + " | ".join(lines))
        failures += page_failures(case, lines, KICK in service.seen, open(log).read())
    finally:
        service.close()
        page_server.close()
    return [f"{case.name}: {failure}" for failure in failures]


def main():
    emulator, binary = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed (scripts/install-deps.sh installs it)")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        certificate = make_certificate(work)
        for case in CASES:
            failures += one_run(emulator, binary, chromium, work, certificate, case)
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("every case held: the allowed and the granted pages opened the drawer and saw its "
          "event; the others were refused and the drawer received no kick")
    return 0


if __name__ == "__main__":
    sys.exit(main())
