"""The development server stand-in for the Windows smoke run.

Serves page/index.html on http://127.0.0.1:5173 (development: the shell
opens localhost and loads the page from the literal address of its own
user's listener) and writes the page's posted results, from that origin or
from tivax://app (production), to the file named on the command line.
"""
import http.server
import pathlib
import sys

HERE = pathlib.Path(__file__).parent
RESULTS = pathlib.Path(sys.argv[1])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] not in ("/", "/index.html"):
            self.send_error(404)
            return
        body = (HERE / "page" / "index.html").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        # A preflight from tivax://app, should the Runtime send one for a
        # request to localhost (Private Network Access).
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Private-Network", "true")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        RESULTS.write_bytes(self.rfile.read(length))
        self.send_response(204)
        # Lets the production page (tivax://app) read the answer too.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()


http.server.HTTPServer(("127.0.0.1", 5173), Handler).serve_forever()
