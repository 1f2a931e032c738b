#!/usr/bin/env python3
"""A real browser as the client: headless Chromium loads a page from a second local origin whose
script asks the service for the drawer's status and then opens it with the API key.

Usage: browser_test.py DRAWER_EMULATOR SERVICE_BINARY

The service runs under the drawer emulator (one 06e5:0001 drawer) in a temporary folder, twice:
once with the page's origin in server.allowed_origins, where both calls succeed and the drawer
receives its kick; once with another origin allowed, where the browser refuses both answers to
the page and the drawer receives nothing. Exit 0 when all holds, 1 when not, 77 (reported as
skipped) when Chromium is not installed.
"""
import http.server
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from listening_port import wait_listening_port

KEY = "b" * 64
DRAWER = "06e5:0001"
KICK = f"drawer {DRAWER} received: 5e 48 48"
BOUND = 60  # seconds any one step may take before the test gives up

PAGE = """<!doctype html>
<html><body><pre id="out">running</pre><script>
const base = "http://127.0.0.1:SERVICE_PORT";
async function call(method, path, headers) {
  try {
    const answer = await fetch(base + path, {method, headers});
    return answer.status + " " + (await answer.text());
  } catch (e) {
    return "refused: " + e.name;
  }
}
(async () => {
  const status = await call("GET", "/till/status", {});
  const open = await call("PUT", "/till/open", {"x-api-key": "API_KEY"});
  document.getElementById("out").textContent =
      "status=" + status + "\\nopen=" + open + "\\ndone";
})();
</script></body></html>
"""


class PageServer:
    """The page's own origin: a small server on another loopback port."""

    def __init__(self):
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
        self.port = self.server.server_address[1]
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


def run_page(chromium, url, profile):
    """Loads url in headless Chromium and returns the text the page's script wrote."""
    command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
               "--virtual-time-budget=20000", "--dump-dom", url]
    env = dict(os.environ, HOME=profile)
    done = subprocess.run(command, capture_output=True, text=True, timeout=BOUND * 2, env=env)
    dom = done.stdout
    start = dom.find('<pre id="out">')
    end = dom.find("</pre>", start)
    if start < 0 or end < 0:
        return "no result in the page (exit %d): %s" % (done.returncode, done.stderr[-2000:])
    return dom[start + len('<pre id="out">'):end].replace("&quot;", '"')


def one_run(emulator, binary, chromium, work, allow_page):
    """One service run; the failures it saw."""
    failures = []
    folder = tempfile.mkdtemp(dir=work)
    page_server = PageServer()
    page_origin = f"http://127.0.0.1:{page_server.port}"
    allowed = page_origin if allow_page else "https://pos.example.com"
    with open(os.path.join(folder, "config.yaml"), "w") as config:
        config.write("server:\n    port: 0\n    host: 127.0.0.1\n"
                     f"    allowed_origins:\n        - {allowed}\n"
                     "settings:\n    timer_interval_ms: 50\n"
                     f"allowed_cash_drawers:\n    {DRAWER}:\n        vidpid: {DRAWER}\n"
                     f"        name: Till\nsecurity:\n    api_key: {KEY}\n")
    service = EmulatedService(emulator, binary, folder)
    try:
        if not service.wait_output(f"drawer {DRAWER} plugged"):
            return ["the emulator did not plug the drawer"]
        service_port = wait_listening(service)
        if not service_port:
            return ["the service did not listen: " + open(os.path.join(folder, "stderr.txt")).read()]
        page_server.page = PAGE.replace("SERVICE_PORT", str(service_port)).replace("API_KEY", KEY)
        # The drawer is in the registry once the service has logged it.
        log = os.path.join(folder, "cashdrawer.log")
        for _ in range(BOUND * 20):
            if os.path.exists(log) and "cashdrawer added" in open(log).read():
                break
            threading.Event().wait(0.05)
        else:
            return ["the service did not find the drawer"]
        result = run_page(chromium, page_origin + "/", os.path.join(folder, "profile"))
        # Everything the drawer received before the page finished shows before this answer.
        service.command("status closed")
        if not service.wait_output(f"drawer {DRAWER} status 0x00"):
            failures.append("the emulator did not answer")
        kicked = KICK in service.seen
        lines = result.split("\n")
        print(("allowed" if allow_page else "other") + " origin, the page saw: " + " | ".join(lines))
        if allow_page:
            if not (len(lines) == 3 and lines[0].startswith("status=200 ")
                    and '"status": "closed"' in lines[0]
                    and lines[1].startswith("open=200 ") and lines[2] == "done"):
                failures.append(f"allowed origin: the page saw {result!r}")
            if not kicked:
                failures.append("allowed origin: the drawer received no kick")
        else:
            if lines != ["status=refused: TypeError", "open=refused: TypeError", "done"]:
                failures.append(f"origin not allowed: the page saw {result!r}")
            if kicked:
                failures.append("origin not allowed: the drawer was kicked")
            if "[PUT] /till/open" in open(log).read():
                failures.append("origin not allowed: the open request reached the service")
    finally:
        service.close()
        page_server.close()
    return failures


def main():
    emulator, binary = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed (scripts/install-deps.sh installs it)")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for allow_page in (True, False):
            failures += one_run(emulator, binary, chromium, work, allow_page)
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("allowed origin: status and open succeeded, the drawer was kicked; "
          "other origin: both refused, no kick")
    return 0


if __name__ == "__main__":
    sys.exit(main())
