#!/usr/bin/env python3
"""Stand-in development server for the macOS smoke run.

Serves the smoke page at /index.html on port 5173 (IPv6 and IPv4, so
"localhost" answers either way) and stores each report POSTed to /results as
results-1.json, results-2.json, ... in the results folder.
"""
import argparse
import http.server
import pathlib
import socket
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=5173)
    parser.add_argument("--page", type=pathlib.Path, required=True)
    parser.add_argument("--results", type=pathlib.Path, required=True)
    options = parser.parse_args()
    options.results.mkdir(parents=True, exist_ok=True)
    count_lock = threading.Lock()
    received = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def _reply(self, status, body=b"", content_type=None):
            self.send_response(status)
            self.send_header("Access-Control-Allow-Origin", "*")
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.split("?")[0] in ("/", "/index.html"):
                self._reply(200, (options.page / "index.html").read_bytes(), "text/html; charset=utf-8")
            else:
                self._reply(404)

        def do_POST(self):
            if self.path != "/results":
                self._reply(404)
                return
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with count_lock:
                received[0] += 1
                name = options.results / f"results-{received[0]}.json"
            partial = name.with_suffix(".part")
            partial.write_bytes(body)
            partial.rename(name)
            self._reply(204)

        def log_message(self, *args):
            pass

    class DualStackServer(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6

        def server_bind(self):
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            super().server_bind()

    DualStackServer(("::", options.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
