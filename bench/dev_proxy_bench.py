#!/usr/bin/env python3
"""A development page's load and a hot-reload-like WebSocket round trip,
through the development window's connection check, against a build without
it.

usage: dev_proxy_bench.py <baseline tivax-preview> <tivax-preview> [runs]

Both programs run in development mode under a private Xvfb against one
local server on 127.0.0.1:5173 (HTTP/1.1, keep-alive, as a development
server answers): its page imports a chain of `modules` ES modules, as a
development page of a bundler-less server does, and then sends `messages`
WebSocket messages one after the other, each echoed. Each run is a fresh
start with a fresh home; the programs take turns, and every figure is the
median of `runs` runs (7 unless given). Run it as root inside a network
namespace of its own: unshare -n bash -c 'ip link set lo up && ...'.
"""
import base64
import hashlib
import http.server
import json
import os
import socket
import statistics
import struct
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

MODULES = 300
MESSAGES = 300

PAGE = f"""<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="module">
const started = performance.now();
await import('/m/0.js');
const loaded = performance.now();
const socket = new WebSocket('ws://' + location.host + '/hmr');
await new Promise((done) => socket.addEventListener('open', done));
// One after the other, so the mean is one round trip's time (the page's
// clock is too coarse to time one alone).
const first = performance.now();
for (let n = 0; n < {MESSAGES}; n++) {{
  await new Promise((done) => {{
    socket.addEventListener('message', done, {{ once: true }});
    socket.send(JSON.stringify({{ type: 'update', n }}));
  }});
}}
await fetch('/result', {{ method: 'POST', body: JSON.stringify({{
  load_ms: loaded, modules_ms: loaded - started, ws_ms: (performance.now() - first) / {MESSAGES} }}) }});
</script>"""


def module(n):
    if n + 1 < MODULES:
        return f"import '/m/{n + 1}.js';\nexport const value{n} = {n};\n"
    return "export const last = true;\n"


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(results):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Each answer in one write, with Nagle's rule off, as a development
        # server on Node answers: written in pieces, every answer would wait
        # for a delayed acknowledgement.
        wbufsize = 1 << 16

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *args):
            pass

        def reply(self, body, kind):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path in ("/", "/index.html"):
                self.reply(PAGE.encode(), "text/html")
            elif self.path.startswith("/m/"):
                self.reply(module(int(self.path[3:-3])).encode(), "text/javascript")
            elif self.path == "/hmr" and self.headers.get("Upgrade", "").lower() == "websocket":
                self.websocket()
            else:
                self.send_error(404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            results.append(json.loads(body))
            self.reply(b"", "text/plain")

        def websocket(self):
            accept = base64.b64encode(hashlib.sha1((self.headers["Sec-WebSocket-Key"] +
                                                    "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept.decode())
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                opcode, length = head[0] & 0x0F, head[1] & 0x7F
                if length == 126:
                    length = struct.unpack("!H", self.rfile.read(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", self.rfile.read(8))[0]
                mask = self.rfile.read(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
                if opcode == 8:
                    return
                frame = bytes([0x81, len(payload)]) if len(payload) < 126 else \
                    bytes([0x81, 126]) + struct.pack("!H", len(payload))
                self.wfile.write(frame + payload)
                self.wfile.flush()

    return Handler


def one_run(binary, display, results):
    with harness.Sandbox() as home:
        seen = len(results)
        shell = harness.Shell(binary, display, home, app_mode="dev")
        try:
            harness.wait_until(lambda: len(results) > seen, 60, "the page's figures")
        except harness.HarnessError as error:
            raise SystemExit(f"{binary}: {error}; it said: {shell.stderr}")
        finally:
            shell.stop()
        return results[-1]


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    programs = {"without the check": os.path.abspath(sys.argv[1]), "through the check": os.path.abspath(sys.argv[2])}
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    results = []
    server = Server(("127.0.0.1", harness.DEV_PORT), make_handler(results))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    display = harness.Display()
    figures = {name: [] for name in programs}
    try:
        for name, binary in programs.items():
            one_run(binary, display, results)  # warms the disk cache of the programs' files
        for _ in range(runs):
            for name, binary in programs.items():
                figures[name].append(one_run(binary, display, results))
    finally:
        display.stop()
        server.shutdown()
    print(f"{MODULES} chained modules, then {MESSAGES} WebSocket round trips; median of {runs} runs")
    base = {key: statistics.median(run[key] for run in figures["without the check"]) for key in figures["without the check"][0]}
    for name, runs_of in figures.items():
        line = []
        for key, label in (("load_ms", "page load"), ("modules_ms", "modules"), ("ws_ms", "WebSocket round trip")):
            value = statistics.median(run[key] for run in runs_of)
            line.append(f"{label} {value:.3f} ms ({value / base[key]:.2f}x)")
        print(f"{name:18}: " + ", ".join(line))


if __name__ == "__main__":
    main()
