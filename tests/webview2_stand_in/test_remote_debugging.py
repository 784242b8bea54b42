#!/usr/bin/env python3
"""The DevTools port that Edge WebDriver attaches to, under Wine against the
WebView2 stand-in: tivax.exe of an automation build (TIVAX_AUTOMATION)
passes --remote-debugging-port=<port> from its argument in the
environment's AdditionalBrowserArguments, and only then; any other build's
tivax.exe never passes it, whatever its arguments.

    test_remote_debugging.py --tivax tivax.exe --loader WebView2Loader.dll --wine-run wine-run [--automation-build]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
START_TIMEOUT = 120  # a cold Wine on a loaded machine


def environment(program, *arguments):
    """The stand-in's environment event of tivax.exe started with
    `arguments` (its AdditionalBrowserArguments, its user data folder), or
    the exit status and error stream when it never makes the environment."""
    with socket.socket() as listener, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(0.2)
        env = dict(os.environ, TIVAX_WEBVIEW2_STAND_IN=str(listener.getsockname()[1]))
        process = subprocess.Popen([ARGS.wine_run, program, *arguments], env=env, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL, start_new_session=True)

        def ended():
            process.wait(timeout=START_TIMEOUT)
            err.seek(0)
            return {"status": process.returncode, "stderr": err.read().decode(errors="replace")}
        try:
            deadline = time.monotonic() + START_TIMEOUT
            connection = None
            while connection is None and process.poll() is None and time.monotonic() < deadline:
                try:
                    connection, _ = listener.accept()
                except socket.timeout:
                    pass
            if connection is None:
                return ended()
            with connection, connection.makefile("rwb") as events:
                made = None
                for line in events:
                    event = json.loads(line)
                    if event["ev"] == "environment":
                        made = event
                    elif event["ev"] == "navigation_completed" and made is not None:
                        # Closed as the user does once the window is there, so no copy
                        # stays behind for the guard of the next.
                        events.write(b'{"do": "close_window"}\n')
                        events.flush()
                        ended()
                        return made
            return ended()
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


class RemoteDebuggingPort(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tivax-wine-devtools-")
        app = os.path.join(self.folder, "app")
        os.makedirs(os.path.join(app, "htmlui"))
        with open(os.path.join(app, "htmlui", "index.html"), "w") as page:
            page.write("<!doctype html><title>Tivax</title>")
        self.program = shutil.copy(ARGS.tivax, os.path.join(app, "tivax.exe"))
        shutil.copy(ARGS.loader, os.path.join(app, "WebView2Loader.dll"))

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_port_is_passed_by_the_automation_build_only(self):
        plain = environment(self.program)
        self.assertEqual(plain["browser_arguments"], "", plain)
        self.assertTrue(plain["user_data_folder"].endswith("\\WBV_Tivax"), plain)
        self.assertNotIn("tivax-driven-", plain["user_data_folder"])
        given = environment(self.program, "--remote-debugging-port=9333")
        if ARGS.automation_build:
            self.assertEqual(given["browser_arguments"], "--remote-debugging-port=9333", given)
            # A test run's web data is a temporary folder of its own, not the user's.
            self.assertRegex(given["user_data_folder"], r"\\tivax-driven-[a-z0-9]{12}\\WBV_Tivax$")
        else:
            # The product reads no arguments.
            self.assertEqual(given["browser_arguments"], "", given)
            self.assertEqual(given["user_data_folder"], plain["user_data_folder"])


    def test_a_port_out_of_range_ends_the_start(self):
        if not ARGS.automation_build:
            self.skipTest("the automation build's own refusal")
        ended = environment(self.program, "--remote-debugging-port=70000")
        self.assertEqual(ended.get("status"), 1, ended)
        self.assertIn("needs a port from 1 to 65535", ended["stderr"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tivax", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--automation-build", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
