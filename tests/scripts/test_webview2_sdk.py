#!/usr/bin/env python3
"""scripts/webview2-sdk against a stand-in NuGet registry on loopback: a
package it restores, and downloads and registries it must refuse, each with
one line naming the package, the version and the fault, and nothing left in
the cache."""
import base64
import hashlib
import http.server
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts/webview2-sdk"
VERSION = "1.0.99.1"
NUPKG_PATH = f"/flat/microsoft.web.webview2/{VERSION}/microsoft.web.webview2.{VERSION}.nupkg"
HEADER = "build/native/include/WebView2.h"
LINE_START = f"webview2-sdk: Microsoft.Web.WebView2 {VERSION}: "


def package(extra_entries=()):
    """A small .nupkg laid out as the real one: content plus the container's own parts."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, text in [(HEADER, "// the header\n"), ("build/native/x64/WebView2Loader.dll", "MZ"),
                           ("[Content_Types].xml", "<Types/>"), ("_rels/.rels", "<Relationships/>"),
                           *extra_entries]:
            archive.writestr(name, text)
    return buffer.getvalue()


def sha512(data):
    return base64.b64encode(hashlib.sha512(data).digest()).decode()


class StandInRegistry(http.server.ThreadingHTTPServer):
    """Answers from `routes`: path -> (status, body, the Content-Length it claims)."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.routes = {}
        self.address = f"http://127.0.0.1:{self.server_address[1]}"

    def serve(self, nupkg, claimed_length=None, status=200, index=None):
        index = index or f'{{"resources": [{{"@id": "{self.address}/flat/", "@type": "PackageBaseAddress/3.0.0"}}]}}'
        self.routes = {"/index.json": (200, index.encode(), None),
                       NUPKG_PATH: (status, nupkg, claimed_length)}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body, claimed = self.server.routes.get(self.path, (404, b"", None))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if claimed is None else claimed))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *arguments):
        pass


class WebView2SdkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.registry = StandInRegistry()
        threading.Thread(target=cls.registry.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.registry.shutdown()
        cls.registry.server_close()

    def setUp(self):
        # A copy of the script in a tree of its own, with its own pins.
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder)
        (self.folder / "scripts").mkdir()
        (self.folder / "cmake").mkdir()
        shutil.copy(SCRIPT, self.folder / "scripts")
        (self.folder / "cmake/webview2-version.txt").write_text(VERSION + "\n")
        self.cache = self.folder / "cache"
        self.packages = self.cache / "nuget/microsoft.web.webview2"

    def pin(self, digest_text):
        (self.folder / "cmake/webview2-sha512.txt").write_text(digest_text + "\n")

    def test_a_version_that_is_no_version(self):
        (self.folder / "cmake/webview2-version.txt").write_text("../../1.0\n")
        self.pin(sha512(package()))
        result = self.run_script()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "webview2-sdk: Microsoft.Web.WebView2 (unknown version): "
                         "cmake/webview2-version.txt holds no package version: '../../1.0'\n")
        self.assertFalse(self.cache.exists())

    def run_script(self, source=None):
        environment = {"PATH": "/usr/bin:/bin", "HOME": str(self.folder), "TIVAX_CACHE": str(self.cache),
                       "TIVAX_NUGET_SOURCE": source or f"{self.registry.address}/index.json"}
        return subprocess.run([sys.executable, self.folder / "scripts/webview2-sdk"], env=environment,
                              capture_output=True, text=True, timeout=120)

    def test_restores_the_pinned_package_once(self):
        nupkg = package()
        self.pin(sha512(nupkg))
        self.registry.serve(nupkg)
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        restored = Path(result.stdout.strip())
        self.assertEqual(restored, self.packages / VERSION)
        self.assertEqual((restored / HEADER).read_text(), "// the header\n")
        self.assertTrue((restored / "build/native/x64/WebView2Loader.dll").is_file())
        self.assertFalse((restored / "_rels").exists() or (restored / "[Content_Types].xml").exists())
        self.assertEqual(sorted(path.name for path in self.packages.iterdir()), [VERSION])
        # Restored once: the next run needs no registry.
        again = self.run_script(source="http://127.0.0.1:9/index.json")
        self.assertEqual((again.returncode, again.stdout.strip(), again.stderr), (0, str(restored), ""))

    def test_a_half_written_folder_is_restored_anew(self):
        nupkg = package()
        self.pin(sha512(nupkg))
        self.registry.serve(nupkg)
        stale = self.packages / VERSION
        (stale / "build/native/include").mkdir(parents=True)
        (stale / HEADER).write_text("// cut short")
        # A killed restore's work folder, and one of a restore still going.
        killed, running = self.packages / f".{VERSION}.restore-killed", self.packages / f".{VERSION}.restore-running"
        killed.mkdir()
        running.mkdir()
        os.utime(killed, (time.time() - 7200, time.time() - 7200))
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((stale / HEADER).read_text(), "// the header\n")
        self.assertEqual(sorted(path.name for path in self.packages.iterdir()), [running.name, VERSION])

    def test_refusals(self):
        good = package()
        corrupt = bytearray(good)
        corrupt[len(corrupt) // 2] ^= 0xFF
        escaping = package([("../../outside.txt", "out")])
        closed_port = socket.socket()
        closed_port.bind(("127.0.0.1", 0))
        unreachable = f"http://127.0.0.1:{closed_port.getsockname()[1]}/index.json"
        closed_port.close()
        cases = [  # (what, served .nupkg, claimed length, status, pinned hash, another source, index, said)
            ("a corrupted download", bytes(corrupt), None, 200, sha512(good), None, None,
             "does not match the pinned SHA-512"),
            ("a truncated download", good[:len(good) // 2], len(good), 200, sha512(good), None, None,
             "cut short"),
            ("a wrong pinned hash", good, None, 200, sha512(b"another package"), None, None,
             "does not match the pinned SHA-512"),
            ("a pin that is no SHA-512", good, None, 200, "not base64!", None, None, "holds no base64 SHA-512"),
            ("a version the registry lacks", good, None, 404, sha512(good), None, None, "answered 404"),
            ("an unreachable registry", good, None, 200, sha512(good), unreachable, None, "cannot be reached"),
            ("an index without the content endpoint", good, None, 200, sha512(good), None, '{"resources": []}',
             "names no package content endpoint"),
            ("an entry outside the folder", escaping, None, 200, sha512(escaping), None, None,
             "an entry outside its folder"),
            ("a package without the header", b"PK\x05\x06" + bytes(18), None, 200, sha512(b"PK\x05\x06" + bytes(18)),
             None, None, f"holds no {HEADER}"),
        ]
        for what, nupkg, claimed, status, pinned, source, index, said in cases:
            with self.subTest(what):
                self.pin(pinned)
                self.registry.serve(nupkg, claimed, status, index)
                result = self.run_script(source)
                self.assertEqual(result.returncode, 1, result.stderr)
                *notices, fault = result.stderr.splitlines()
                self.assertIn(notices, ([], [f"webview2-sdk: restoring Microsoft.Web.WebView2 {VERSION} (one time)"]))
                self.assertTrue(fault.startswith(LINE_START) and said in fault, result.stderr)
                self.assertEqual(result.stdout, "")
                left = sorted(str(path.relative_to(self.cache)) for path in self.cache.rglob("*")) \
                    if self.cache.exists() else []
                self.assertEqual([path for path in left if path.startswith(f"nuget/microsoft.web.webview2/")], [])
                self.assertFalse((self.folder / "outside.txt").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
