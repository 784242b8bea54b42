#!/usr/bin/env python3
"""The Windows window end to end under Wine, against the WebView2 stand-in.

Each case starts a test copy of the real tivax.exe with the stand-in
WebView2Loader.dll and a page folder of its own beside it, plays the page and
the browser process through the stand-in's connection, and reads back what
the window did (the stand-in's events), what it said, and how it ended.
Addresses handed to the browser reach the host's xdg-open through Wine; a
stub of it on PATH records them.

    test_window_under_wine.py --tivax tivax.exe --loader WebView2Loader.dll --wine-run wine-run \
        --wine-prefix PREFIX --probe window_probe.exe [--installer tivax-setup.exe]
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
import threading
import time
import unittest
from unittest import mock
import zlib

ARGS = None
START_TIMEOUT = 120  # a cold Wine on a loaded machine
WAIT_TIMEOUT = 30

INDEX = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Tivax</title><script src="app.js"></script></head>
<body><main id="app"></main></body></html>
"""
BIG_SIZE = 24 * 1024 * 1024 + 123


def big_file_bytes():
    block = bytes((i * 131 + 7) & 0xFF for i in range(4096))
    return (block * (BIG_SIZE // len(block) + 1))[:BIG_SIZE]


def call(key, number, name, *args):
    return f"{key}.{number} " + json.dumps({"name": name, "args": list(args)})


def page_headers(content_type, length):
    """The headers the core gives every answer of the app origin, in its order."""
    return [["Content-Type", content_type], ["Content-Length", str(length)], ["X-Content-Type-Options", "nosniff"],
            ["Cache-Control", "no-cache"], ["Access-Control-Allow-Origin", "tivax://app"]]


HTML = "text/html; charset=utf-8"
# HRESULTs the Runtime documents for a failed creation.
ERROR_INVALID_STATE = "0x8007139f"
E_ACCESSDENIED = "0x80070005"
ERROR_FILE_EXISTS = "0x80070050"
ERROR_DISK_FULL = "0x80070070"
ERROR_PRODUCT_UNINSTALLED = "0x8007064e"
E_FAIL = "0x80004005"
E_ABORT = "0x80004004"
E_UNEXPECTED = "0x8000ffff"
# Processes WebView2 restarts itself, or whose failure leaves the top
# document as it was.
HELPER_FAILURES = ["frame_render_process_exited", "utility_process_exited", "sandbox_helper_process_exited",
                   "gpu_process_exited", "ppapi_plugin_process_exited", "ppapi_broker_process_exited",
                   "unknown_process_exited"]


class Run:
    """One run of tivax.exe and the stand-in's connection to it."""

    def __init__(self, case, mode="prod", extra_env=None):
        self.case = case
        self.events = []
        self.changed = threading.Condition()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(START_TIMEOUT)
        env = dict(os.environ, TIVAX_WEBVIEW2_STAND_IN=str(listener.getsockname()[1]), APP_MODE=mode,
                   TIVAX_LAUNCHES=case.launches, PATH=case.stub_bin + os.pathsep + os.environ["PATH"])
        env.update(extra_env or {})
        self.started = time.monotonic()
        # A session of its own: a case that fails ends the program and
        # everything Wine started for it, never a later case's copy. Its
        # streams are files, and its end is the process's: a Wine service
        # started meanwhile (the desktop) keeps the streams open for ever.
        self.streams = [tempfile.TemporaryFile(dir=case.folder) for _ in range(2)]
        self.process = subprocess.Popen([ARGS.wine_run, case.program], env=env, stdout=self.streams[0],
                                        stderr=self.streams[1], stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            self.connection, _ = listener.accept()
        except socket.timeout:
            self.kill()
            raise AssertionError(f"tivax.exe never reached the stand-in: {self._streams()}")
        finally:
            listener.close()
        self.stream = self.connection.makefile("rwb")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out = self.err = None
        self.status = None

    def _read(self):
        for line in self.stream:
            event = json.loads(line)
            with self.changed:
                event["n"] = len(self.events)
                self.events.append(event)
                self.changed.notify_all()
        with self.changed:
            self.events.append({"ev": "disconnected", "n": len(self.events)})
            self.changed.notify_all()

    def send(self, what, **fields):
        self.stream.write((json.dumps(dict(fields, do=what)) + "\n").encode())
        self.stream.flush()

    def mark(self):
        with self.changed:
            return len(self.events)

    def find(self, ev, since=0, **fields):
        with self.changed:
            return [e for e in self.events[since:] if e["ev"] == ev and all(e.get(k) == v for k, v in fields.items())]

    def wait(self, ev, since=0, timeout=WAIT_TIMEOUT, test=None, **fields):
        """The first event `ev` from index `since` on with `fields` (and passing `test`)."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for event in self.events[since:]:
                    if event["ev"] == ev and all(event.get(k) == v for k, v in fields.items()):
                        if test is None or test(event):
                            return event
                if self.events and self.events[-1]["ev"] == "disconnected" or time.monotonic() > deadline:
                    raise AssertionError(f"no {ev} {fields} after event {since}; events: {self._tail()}")
                self.changed.wait(0.2)

    def _tail(self):
        return json.dumps([{k: (v[:80] if isinstance(v, str) else v) for k, v in e.items() if k != "script"}
                           for e in self.events[-12:]])

    def loaded(self, since=0, uri=None):
        fields = {"success": True}
        if uri is not None:
            fields["uri"] = uri
        return self.wait("navigation_completed", since, **fields)

    def answer(self, call_id, since=0, frame=None):
        return self.wait("posted", since, frame=frame, test=lambda e: e.get("json", {}).get("id") == call_id)["json"]

    def answers_to(self, call_id):
        with self.changed:
            return [e for e in self.events if e["ev"] == "posted" and e.get("json", {}).get("id") == call_id]

    def reentrancy(self):
        """What the window did inside a WebView2 handler that the threading
        model does not allow: a message loop, a dialog, a posted answer."""
        with self.changed:
            return [e for e in self.events if e["ev"] == "nested_loop" or
                    (e["ev"] in ("posted", "dialog") and e.get("inside") is not None)]

    def _streams(self):
        texts = []
        for stream in self.streams:
            stream.seek(0)
            texts.append(stream.read().decode(errors="replace").replace("\r\n", "\n"))
        return texts

    def end(self, timeout=60):
        try:
            self.status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"tivax.exe did not end; events: {self._tail()}")
        self.out, self.err = self._streams()
        self.reader.join(10)
        return self

    def close(self):
        """Closes the window as the user does; returns once the program ended."""
        self.send("close_window")
        return self.end()

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=30)

    def stop(self):
        self.kill()
        self.connection.close()
        for stream in self.streams:
            stream.close()


class PageDocument:
    """One document of the page, running the window's own bridge script in
    Node.js (page_document.js)."""

    def __init__(self, script):
        self.process = subprocess.Popen(["node", os.path.join(os.path.dirname(__file__), "page_document.js"), script],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, **line):
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()

    def read(self):
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.kill()
        self.process.communicate()


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=30)


class WindowUnderWine(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tivax-wine-window-")
        app = os.path.join(self.folder, "app")
        os.makedirs(os.path.join(app, "htmlui", "assets"))
        shutil.copy(ARGS.tivax, os.path.join(app, "tivax.exe"))
        shutil.copy(ARGS.loader, os.path.join(app, "WebView2Loader.dll"))
        self.page_file("index.html", INDEX)
        self.page_file("app.js", b"window.started = true;\n")
        self.program = os.path.join(app, "tivax.exe")
        self.stub_bin = os.path.join(self.folder, "bin")
        os.makedirs(self.stub_bin)
        self.launches = os.path.join(self.folder, "launches.txt")
        stub = os.path.join(self.stub_bin, "xdg-open")
        with open(stub, "w") as file:
            file.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$TIVAX_LAUNCHES"\n')
        os.chmod(stub, 0o755)
        self.runs = []

    def tearDown(self):
        try:
            for run in self.runs:
                # Every case: no loop, dialog or answer inside a handler, and
                # each dialog owned by the window.
                self.assertEqual(run.reentrancy(), [], "the window re-entered inside a WebView2 handler")
                self.assertEqual([e["owner"] for e in run.find("dialog") if e["owner"] != "window"], [],
                                 "a dialog not owned by the window")
        finally:
            for run in self.runs:
                run.stop()
            shutil.rmtree(self.folder, ignore_errors=True)

    def page_file(self, name, data):
        path = os.path.join(self.folder, "app", "htmlui", name)
        with open(path, "wb") as file:
            file.write(data)
        return data

    def start(self, mode="prod", **extra_env):
        run = Run(self, mode, extra_env)
        self.runs.append(run)
        return run

    def launched(self, count, timeout=WAIT_TIMEOUT):
        """The addresses handed to the browser, once there are `count` of them."""
        deadline = time.monotonic() + timeout
        while True:
            lines = []
            if os.path.exists(self.launches):
                with open(self.launches) as file:
                    lines = file.read().splitlines()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.2)

    def assert_body(self, response, data):
        body = response["body"]
        self.assertEqual((body["size"], body["stat_size"], body["crc32"]), (len(data), len(data), zlib.crc32(data)))
        self.assertTrue(response["agile"], "a page stream must be agile")
        self.assertFalse(body["on_ui_thread"])
        self.assertTrue(body["rewound"])

    # --- the cases ---------------------------------------------------------

    def test_start_address_and_index(self):
        run = self.start()
        environment = run.wait("environment")
        self.assertEqual(environment["schemes"], [{"name": "tivax", "secure": True, "authority": True,
                                                   "origins": ["tivax://app"]}])
        self.assertTrue(environment["user_data_folder"].endswith("\\WBV_Tivax"), environment)
        # Every source: the page, its frames and its workers.
        run.wait("filter", uri="tivax://app/*", context="all", kinds=0xFFFFFFFF)
        first = run.wait("navigate")
        self.assertEqual(first["uri"], "tivax://app/")
        # The bridge's script is in place before the first document.
        self.assertLess(run.wait("script_added")["n"], first["n"])
        document = run.wait("document")
        self.assertEqual(document["scripts"], 1)
        response = run.wait("response", uri="tivax://app/", context="document")
        self.assertEqual((response["status"], response["reason"]), (200, "OK"))
        self.assertEqual((response["header_list"], response["malformed_headers"]),
                         (page_headers(HTML, len(INDEX)), []))
        self.assert_body(response, INDEX)
        completed = run.loaded(uri="tivax://app/")
        self.assertEqual(completed["order"], ["NavigationStarting", "SourceChanged", "ContentLoading",
                                              "HistoryChanged", "DOMContentLoaded", "NavigationCompleted"])
        self.assertTrue(run.wait("visible")["value"])
        self.assertFalse(run.find("unimplemented"), "the window called what the stand-in leaves out")
        run.close()
        self.assertEqual((run.status, run.out), (0, "No tivax process was running\n"))

    def test_spa_fallback_and_missing_asset(self):
        run = self.start()
        run.loaded()
        since = run.mark()
        run.send("navigate", uri="tivax://app/settings/backup", user=True)
        response = run.wait("response", since, uri="tivax://app/settings/backup")
        self.assertEqual(response["status"], 200)
        self.assert_body(response, INDEX)
        run.loaded(since, uri="tivax://app/settings/backup")
        for uri, context in [("tivax://app/missing.js", "script"), ("tivax://app/settings/backup", "fetch"),
                             ("tivax://app/..%2Fapp%2Ftivax.exe", "other")]:
            since = run.mark()
            run.send("fetch", uri=uri, context=context)
            missing = run.wait("response", since, uri=uri)
            self.assertEqual((missing["status"], missing["reason"], missing["body"]), (404, "Not Found", None), uri)
            self.assertEqual(missing["header_list"], page_headers("text/plain; charset=utf-8", 0), uri)
        run.close()
        self.assertEqual(run.status, 0)

    def test_large_page_file_streamed(self):
        data = self.page_file("assets/big.bin", big_file_bytes())
        run = self.start()
        run.loaded()
        since = run.mark()
        run.send("fetch", uri="tivax://app/assets/big.bin", context="other")
        response = run.wait("response", since, timeout=90, uri="tivax://app/assets/big.bin")
        self.assertEqual(response["status"], 200)
        self.assertIn(f"Content-Length: {BIG_SIZE}", response["headers"])
        self.assert_body(response, data)
        run.close()

    def test_bridge_round_trips(self):
        run = self.start()
        run.loaded()
        key = "0123456789abcdef"
        token = {"token": "t-\u00e9\u6e2c", "n": [1, 2.5, None, True]}
        user_folder = None
        for number, (request, ok, check) in enumerate([
            (("py_delete_token",), True, lambda v: v is None),
            (("py_get_token",), True, lambda v: v is None),
            (("py_set_token", token), True, lambda v: v is None),
            (("py_get_token",), True, lambda v: v == token),
            (("get_user_folder",), True, lambda v: isinstance(v, str) and v.startswith("C:\\")),
            (("py_getdefaultdir",), True, lambda v: v == user_folder),
            (("py_get_username",), True, lambda v: isinstance(v, str) and v != ""),
            (("py_open_fullDiskAccess",), False, lambda v: isinstance(v, str) and v != ""),
            (("py_delete_token",), True, lambda v: v is None),
            (("py_get_token",), True, lambda v: v is None),
            (("no_such_operation",), False, lambda v: "no_such_operation" in v),
            (("py_set_token",), False, lambda v: isinstance(v, str)),
        ], start=1):
            since = run.mark()
            run.send("post", text=call(key, number, *request))
            answer = run.answer(f"{key}.{number}", since)
            self.assertEqual(answer["ok"], ok, (request, answer))
            value = answer["value"] if ok else answer["message"]
            self.assertTrue(check(value), (request, answer))
            if request[0] == "get_user_folder":
                user_folder = value
        # Exactly one answer a call, counted once the page has had time to
        # receive a second: a later call's answer has come.
        since = run.mark()
        run.send("post", text=call(key, 99, "py_getdefaultdir"))
        run.answer(f"{key}.99", since)
        self.assertEqual([len(run.answers_to(f"{key}.{n}")) for n in range(1, 13)], [1] * 12)
        run.close()
        self.assertEqual(run.status, 0)

    def test_script_contract_refusals(self):
        run = self.start()
        run.loaded()
        key = "00000000000000aa"
        # A document of another origin in the top frame.
        since = run.mark()
        run.send("post", text=call(key, 1, "get_user_folder"), source="https://stranger.example/page")
        self.assertFalse(run.answer(f"{key}.1", since)["ok"])
        # An iframe of the app's own origin gets a refusal, to the frame.
        since = run.mark()
        run.send("frame", name="inner")
        frame = run.wait("frame", since)
        self.assertTrue(frame["listened"])
        run.send("post", frame=frame["id"], text=call(key, 2, "get_user_folder"), source="tivax://app/inner.html")
        self.assertFalse(run.answer(f"{key}.2", since, frame=frame["id"])["ok"])
        # The 4 MiB limit holds for frames too.
        since = run.mark()
        run.send("post", frame=frame["id"], text=f"{key}.21 " + "x" * (4 * 1024 * 1024 + 100),
                 source="tivax://app/inner.html")
        self.assertEqual(run.answer(f"{key}.21", since, frame=frame["id"]),
                         {"id": f"{key}.21", "ok": False, "message": "The call is too large: at most 4 MiB"})
        # A frame that goes before its call is answered: the answer is
        # never handed to the top frame's document instead.
        since = run.mark()
        run.send("post", frame=frame["id"], text=call(key, 22, "get_user_folder"), source="tivax://app/inner.html",
                 then_removed=True)
        run.wait("frame_destroyed", since, frame=frame["id"])
        run.send("post", text=call(key, 23, "py_getdefaultdir"))
        run.answer(f"{key}.23", since)
        self.assertEqual(run.answers_to(f"{key}.22"), [])
        # Refusals too are one answer each.
        self.assertEqual([len(run.answers_to(call_id)) for call_id in [f"{key}.1", f"{key}.2", f"{key}.21"]],
                         [1, 1, 1])
        # Too long: refused by its length, whatever it holds, to the id it
        # gave, however long that is.
        for call_id in [f"{key}.3", f"{key}." + "3" * 23]:
            since = run.mark()
            run.send("post", text=f"{call_id} " + "x" * (4 * 1024 * 1024 + 100))
            refused = run.answer(call_id, since)
            self.assertEqual(refused, {"id": call_id, "ok": False, "message": "The call is too large: at most 4 MiB"})
        # Not of the form "<id> <request>": nothing to answer to. The next
        # call's answer shows the window went on.
        since = run.mark()
        for text in ["", "no-space", "UPPER.1 {}", " {}", "1" * 41 + " {}"]:
            run.send("post", text=text)
        run.send("post", text=call(key, 4, "py_getdefaultdir"))
        self.assertTrue(run.answer(f"{key}.4", since)["ok"])
        self.assertEqual(len(run.find("posted", since)), 1)
        # The top frame's answers follow it to a new document: the page's
        # script drops an answer for another document's key, so the window
        # must answer with the id it was given, whatever document is shown.
        since = run.mark()
        run.send("post", text=call(key, 5, "py_getdefaultdir"))
        run.send("navigate", uri="tivax://app/", user=True)
        self.assertEqual(run.answer(f"{key}.5", since)["id"], f"{key}.5")
        run.close()

    def test_answers_settle_only_the_document_that_asked(self):
        run = self.start()
        run.loaded()
        script = os.path.join(self.folder, "bridge.js")
        with open(script, "w", encoding="utf-8") as file:
            file.write(run.wait("script_added")["script"])
        old = PageDocument(script)
        self.addCleanup(old.close)
        old.send(call="py_get_username")
        stale = old.read()["post"]
        since = run.mark()
        run.send("navigate", uri="tivax://app/", user=True)
        run.wait("document", since)
        new = PageDocument(script)
        self.addCleanup(new.close)
        new.send(call="py_getdefaultdir")
        fresh = new.read()["post"]
        stale_id, fresh_id = stale.split(" ")[0], fresh.split(" ")[0]
        # Each document numbers from 1 after a random key of its own.
        self.assertEqual((stale_id[-2:], fresh_id[-2:]), (".1", ".1"))
        self.assertNotEqual(stale_id, fresh_id)
        # The old document's call, sent as it went away, is answered to the
        # top frame, where only the new document hears it: it settles nothing.
        for text in [stale, fresh]:
            since = run.mark()
            run.send("post", text=text)
            new.send(message=run.answer(text.split(" ")[0], since))
        settled = new.read()
        self.assertEqual((settled["call"], settled["ok"]), ("py_getdefaultdir", True))
        self.assertTrue(settled["value"].startswith("C:\\"), settled)
        run.close()

    def test_link_away_handed_to_the_browser(self):
        run = self.start()
        run.loaded()
        since = run.mark()
        run.send("navigate", uri="https://example.com/help?x=1", user=True)
        starting = run.wait("navigation_starting", since, uri="https://example.com/help?x=1")
        self.assertTrue(starting["cancelled"])
        completed = run.wait("navigation_completed", since, uri="https://example.com/help?x=1")
        self.assertEqual((completed["success"], completed["order"]), (False, ["NavigationStarting", "NavigationCompleted"]))
        self.assertEqual(self.launched(1), ["https://example.com/help?x=1"])
        self.assertFalse(run.find("document", since), "the app's page must stay")
        run.close()

    def test_new_windows_gestures_and_the_launch_limit(self):
        run = self.start()
        run.loaded()
        since = run.mark()
        run.send("new_window", uri="https://example.com/popup", user=False)
        for n in range(1, 7):
            run.send("new_window", uri=f"https://example.com/{n}", user=True)
        for n in range(1, 7):
            self.assertEqual(run.wait("new_window", since, uri=f"https://example.com/{n}")["popup_opened"], False)
        refused = run.wait("new_window", since, uri="https://example.com/popup")
        self.assertEqual((refused["handled"], refused["popup_opened"]), (True, False))
        # Four a minute: the fifth and sixth are said, not opened. The window
        # hands them to the system in the page's order, one after another;
        # under Wine each becomes a winebrowser and an xdg-open process of its
        # own, and nothing orders concurrent launches (nor does Windows for a
        # browser's), so the addresses are compared, not their order.
        first_four = [f"https://example.com/{n}" for n in range(1, 5)]
        self.assertEqual(sorted(self.launched(4)), first_four)
        run.close()
        self.assertEqual(sorted(self.launched(5, timeout=2)), first_four)
        self.assertIn("no click or key press of the user asked for it", run.err)
        self.assertIn("too many addresses", run.err)

    def test_download_refused(self):
        run = self.start()
        run.loaded()
        since = run.mark()
        run.send("download", uri="tivax://app/assets/report.csv")
        download = run.wait("download", since)
        self.assertEqual((download["cancelled"], download["handled"]), (True, True))
        run.close()
        self.assertIn("Refused a download of tivax://app/assets/report.csv", run.err)

    def test_refusals_of_every_kind_stay_within_the_bound(self):
        run = self.start()
        run.loaded()
        since = run.mark()
        for n in range(20):
            run.send("download", uri=f"tivax://app/assets/report-{n}.csv")
            run.send("navigate", uri=f"tivax://app/app.js?{n}", user=False)
        run.wait("download", since, uri="tivax://app/assets/report-19.csv")
        run.wait("navigation_starting", since, uri="tivax://app/app.js?19")
        run.close()
        self.assertEqual(run.err.count("Refused a download of"), 3, run.err)
        self.assertEqual(run.err.count("Not showing tivax://app/app.js"), 3, run.err)

    def test_a_crash_after_push_state_to_a_file_of_the_app_loads_the_start_page(self):
        run = self.start()
        first = run.wait("navigate")
        run.loaded()
        since = run.mark()
        run.send("push_state", uri="tivax://app/app.js")
        run.send("render_process_exited")
        again = run.wait("navigate", since, timeout=20)
        self.assertEqual(again["uri"], first["uri"])
        self.assertFalse(run.find("reload", since), "a reload there would be refused")
        run.loaded(again["n"])
        run.close()
        self.assertEqual(run.status, 0)

    def test_settings_per_mode(self):
        for mode, expected in [
            ("prod", {"AreDevToolsEnabled": False, "AreDefaultContextMenusEnabled": False,
                      "AreBrowserAcceleratorKeysEnabled": False, "IsStatusBarEnabled": False}),
            ("dev", {"AreDevToolsEnabled": True, "AreDefaultContextMenusEnabled": True,
                     "AreBrowserAcceleratorKeysEnabled": True, "IsStatusBarEnabled": True}),
        ]:
            with self.subTest(mode=mode):
                run = self.start(mode)
                try:
                    run.wait("navigate" if mode == "prod" else "own_page")
                    since = run.mark()
                    run.send("settings")
                    values = run.wait("settings", since)["values"]
                    self.assertEqual({name: values[name] for name in expected}, expected)
                    # The page's bridge, scripts and its own alert/confirm/prompt.
                    self.assertEqual([values["IsWebMessageEnabled"], values["IsScriptEnabled"],
                                      values["AreDefaultScriptDialogsEnabled"]], [True, True, True])
                finally:
                    run.close()  # the next mode's copy would find this one
                self.assertEqual(run.status, 0)

    def test_loader_variables_withheld_in_production_only(self):
        variables = {
            "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--remote-debugging-port=9222",
            "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "C:\\elsewhere",
            "WEBVIEW2_USER_DATA_FOLDER": "",
            "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "1",
            "WebView2_Release_Channels": "0,1,2,3",  # Windows names know no letter case
            "WEBVIEW2_CHANNEL_SEARCH_KIND": "1",
            "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER": "p" * 4000,
            "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER": "true",
        }
        for mode, expected in [("prod", {}), ("dev", variables)]:
            with self.subTest(mode=mode), mock.patch.dict(os.environ, variables):
                run = self.start(mode)
                self.assertEqual(run.wait("environment")["loader_variables"], expected)
                run.close()
                self.assertEqual(run.status, 0)

    def test_development_without_a_server(self):
        run = self.start("dev")
        waiting = run.wait("own_page")
        self.assertIn("Waiting for the development server", waiting["html"])
        self.assertIn("5173", waiting["html"])
        # Tried again every second, the waiting page kept.
        run.wait("own_page", waiting["n"] + 1, timeout=10)
        self.assertFalse(run.find("navigate"), "nothing may load without this user's server")
        run.close()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.err.count("Cannot load the page"), 1, run.err)

    def test_renderer_deaths_reload_with_back_off_then_the_error_page(self):
        run = self.start()
        run.loaded()
        reloads = []
        for death in range(3):
            since = run.mark()
            run.send("render_process_exited")
            reloads.append(run.wait("reload", since, timeout=20))
            run.loaded(reloads[-1]["n"])
        # 0 s, 1 s, 4 s after each death; none may come early.
        self.assertGreaterEqual(reloads[1]["ms"] - reloads[0]["ms"], 900)
        self.assertGreaterEqual(reloads[2]["ms"] - reloads[1]["ms"], 3900)
        since = run.mark()
        run.send("render_process_exited")
        crashed = run.wait("own_page", since, timeout=20)
        self.assertIn("Tivax cannot show its page", crashed["html"])
        self.assertFalse(run.find("reload", since))
        # WebView2 showed its own error page after each death: no failed load.
        self.assertEqual(len(run.find("document", error_page=True)), 4)
        run.close()
        self.assertEqual(run.status, 0)
        self.assertNotIn("Cannot load the page", run.err)

    def test_browser_process_deaths_make_new_web_views_set_up_as_the_first(self):
        run = self.start()
        first_environment = run.wait("environment")
        run.loaded()

        def set_up_since(since):
            """What the window set on the web view made after `since`."""
            run.send("settings")
            return {"settings": run.wait("settings", since)["values"],
                    "filters": [(e["uri"], e["context"], e["kinds"]) for e in run.find("filter", since)],
                    "scripts": [e["script"] for e in run.find("script_added", since)]}

        first = set_up_since(0)
        for death in range(2):
            since = run.mark()
            run.send("browser_process_exited")
            exited = run.wait("browser_process_exited", since, kind="failed")
            self.assertTrue(exited["listened"])
            # A new environment only once the old browser process has let go
            # of the data folder, with the same options on the same folder.
            environment = run.wait("environment", since)
            self.assertGreater(environment["n"], exited["n"])
            self.assertFalse(environment["browser_running"])
            self.assertNotIn("failed", environment)
            for field in ["options", "user_data_folder", "browser_folder"]:
                self.assertEqual(environment[field], first_environment[field], field)
            run.loaded(environment["n"], uri="tivax://app/")
            self.assertEqual(set_up_since(environment["n"]), first, f"after death {death + 1}")
        run.close()
        self.assertEqual(run.status, 0)

    def test_close_waits_for_the_browser_process(self):
        run = self.start()
        run.loaded()
        run.send("exit_delay", ms=1500)
        run.send("close_window")
        closed = run.wait("controller_closed")
        run.end()
        self.assertEqual(run.status, 0)
        # Only a program still running receives the event.
        exited = run.wait("browser_process_exited", closed["n"], kind="normal")
        self.assertTrue(exited["listened"])
        self.assertGreaterEqual(exited["ms"] - closed["ms"], 1400)

    def test_an_open_picker_does_not_keep_the_program_from_ending(self):
        run = self.start()
        run.loaded()
        key = "00000000000000bb"
        since = run.mark()
        run.send("post", text=call(key, 1, "choose_folder"))
        dialog = run.wait("dialog", since)
        self.assertEqual((dialog["owner"], dialog["inside"]), ("window", None))
        run.send("close_window")
        run.end(timeout=60)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.find("posted", since)[0]["json"], {"id": f"{key}.1", "ok": True, "value": None})

    def test_headers_of_every_file_context_and_source(self):
        files = {"app.js": (b"window.started = true;\n", "text/javascript; charset=utf-8"),
                 "style.css": (b"main { color: teal; }\n", "text/css; charset=utf-8"),
                 "assets/logo.png": (b"\x89PNG\r\n\x1a\n" + bytes(40), "image/png"),
                 "assets/data.json": (b'{"a": 1}', "application/json"),
                 "assets/font.woff2": (b"wOF2" + bytes(60), "font/woff2"),
                 "assets/module.wasm": (b"\x00asm\x01\x00\x00\x00", "application/wasm"),
                 "assets/notes.txt": ("caf\u00e9\n".encode(), "text/plain; charset=utf-8")}
        for name, (data, _) in files.items():
            self.page_file(name, data)
        index = (INDEX, HTML)
        rows = [  # address, context, source, the file answered (None: 404)
            ("tivax://app/", "document", "document", index),
            ("tivax://app/settings/backup", "document", "same_origin_frame", index),
            ("tivax://app/app.js", "script", "document", files["app.js"]),
            ("tivax://app/app.js", "script", "dedicated_worker", files["app.js"]),
            ("tivax://app/style.css", "stylesheet", "same_origin_frame", files["style.css"]),
            ("tivax://app/assets/logo.png", "image", "document", files["assets/logo.png"]),
            ("tivax://app/assets/data.json?v=2#top", "fetch", "shared_worker", files["assets/data.json"]),
            ("tivax://app/assets/data.json", "xhr", "other_origin_frame", files["assets/data.json"]),
            ("tivax://app/assets/font.woff2", "font", "document", files["assets/font.woff2"]),
            ("tivax://app/assets/module.wasm", "fetch", "service_worker", files["assets/module.wasm"]),
            ("tivax://app/assets/notes.txt", "other", "document", files["assets/notes.txt"]),
            ("tivax://app/assets/missing.js", "script", "shared_worker", None),
        ]
        run = self.start()
        run.loaded()
        for uri, context, source, answered in rows:
            with self.subTest(uri=uri, context=context, source=source):
                since = run.mark()
                run.send("fetch", uri=uri, context=context, source=source)
                response = run.wait("response", since, uri=uri)
                self.assertNotIn("filtered", response, "the request never reached the window")
                self.assertEqual(response["malformed_headers"], [])
                if answered is None:
                    self.assertEqual((response["status"], response["reason"], response["header_list"]),
                                     (404, "Not Found", page_headers("text/plain; charset=utf-8", 0)))
                    continue
                data, content_type = answered
                self.assertEqual((response["status"], response["reason"], response["header_list"]),
                                 (200, "OK", page_headers(content_type, len(data))))
                self.assert_body(response, data)
        run.close()
        # A Runtime before ICoreWebView2_22 has only the deprecated filter,
        # which reaches the top document and its same-origin frames alone.
        run = self.start(TIVAX_WEBVIEW2_STAND_IN_OLD_RUNTIME="1")
        run.wait("filter", uri="tivax://app/*", context="all", kinds=None)
        run.loaded()
        for source, served in [("document", True), ("dedicated_worker", True), ("same_origin_frame", True),
                               ("other_origin_frame", False), ("shared_worker", False), ("service_worker", False)]:
            since = run.mark()
            run.send("fetch", uri="tivax://app/app.js", context="script", source=source)
            self.assertEqual("status" in run.wait("response", since, source=source), served, source)
        run.close()
        self.assertEqual(run.status, 0)

    def test_top_frame_redirects_refused_schemes_and_foreign_documents(self):
        run = self.start()
        run.loaded()
        # Asked again at each redirect, with the first navigation's id.
        since = run.mark()
        run.send("navigate", uri="tivax://app/old", user=True, redirect="https://stranger.example/landing")
        redirected = run.wait("navigation_starting", since, redirected=True)
        self.assertEqual((redirected["uri"], redirected["cancelled"]), ("https://stranger.example/landing", True))
        self.assertEqual(run.wait("navigation_starting", since, redirected=False)["id"], redirected["id"])
        run.wait("navigation_completed", since, id=redirected["id"], success=False)
        for uri in ["file:///C:/windows/win.ini", "data:text/html,<p>x</p>", "mailto:someone@example.com",
                    "javascript:alert(1)", "tivax://apple/", "ftp://example.com/file", "about:blank"]:
            with self.subTest(uri=uri):
                since = run.mark()
                run.send("navigate", uri=uri, user=True)
                self.assertTrue(run.wait("navigation_starting", since, uri=uri)["cancelled"])
                run.wait("navigation_completed", since, uri=uri, success=False)
                self.assertFalse(run.find("document", since), "only the app's page may be shown")
        # A document that reached the top frame without the window's say
        # (no NavigationStarting) is replaced by the app's page.
        since = run.mark()
        run.send("navigate", uri="https://stranger.example/page", announced=False)
        run.wait("document", since, uri="https://stranger.example/page")
        back = run.wait("navigate", since)
        self.assertEqual(back["uri"], "tivax://app/")
        run.loaded(back["n"], uri="tivax://app/")
        # Same-document navigations (a fragment, history.pushState) ask
        # nothing and the window leaves them alone.
        since = run.mark()
        for uri in ["tivax://app/#section", "tivax://app/settings/backup"]:
            run.send("same_document", uri=uri)
        run.wait("same_document", since, uri="tivax://app/settings/backup")
        key = "00000000000000cc"
        run.send("post", text=call(key, 1, "py_getdefaultdir"))
        run.answer(f"{key}.1", since)
        self.assertFalse(run.find("navigate", since) + run.find("reload", since) + run.find("own_page", since))
        run.close()
        self.assertEqual(run.status, 0)
        # A click's redirect away is the browser's, like a link away.
        self.assertEqual(self.launched(2, timeout=2), ["https://stranger.example/landing"])
        self.assertEqual(run.err.count("The page left the app for https://stranger.example"), 1, run.err)

    def test_frame_navigations_in_development_follow_the_stranger_rule(self):
        # Wine's TCP tables name no owner, so under Wine any listener on the
        # development port is a stranger's.
        stranger = socket.socket()
        stranger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        stranger.bind(("127.0.0.1", 5173))
        stranger.listen(8)
        self.addCleanup(stranger.close)
        run = self.start("dev")
        run.wait("own_page")
        # The waiting page is loaded anew every second, and its frames go
        # with it: each navigation is a new frame's.
        for uri, redirect, cancelled in [
            ("http://localhost:5173/inner.html", None, True),
            ("http://127.0.0.1:5173/inner.html", None, True),
            ("https://example.com/embed", None, False),
            ("https://example.com/r", "http://127.0.0.1:5173/inner.html", True),
        ]:
            with self.subTest(uri=uri, redirect=redirect):
                since = run.mark()
                fields = {"redirect": redirect} if redirect else {}
                run.send("frame_navigate", name="inner", uri=uri, **fields)
                last = run.wait("frame_navigation_starting", since, uri=redirect or uri)
                self.assertEqual(last["cancelled"], cancelled)
                if redirect:
                    self.assertTrue(last["redirected"])
                    self.assertFalse(run.wait("frame_navigation_starting", since, uri=uri)["cancelled"])
                run.wait("frame_navigation_completed", since, id=last["id"])
        run.close()
        self.assertEqual(run.status, 0)
        # The redirect's refusal is the one before it again: said once.
        self.assertEqual(run.err.count("Not loading http://"), 2, run.err)

    def test_process_failures_each_kind_as_documented(self):
        run = self.start()
        run.loaded()
        run.send("frame", name="inner")
        run.wait("frame")
        key = "00000000000000dd"
        number = 0

        def still_answers():
            nonlocal number
            number += 1
            since = run.mark()
            run.send("post", text=call(key, number, "py_getdefaultdir"))
            run.answer(f"{key}.{number}", since)

        for kind in HELPER_FAILURES:
            with self.subTest(kind=kind):
                run.send(kind)
                still_answers()
        # A long script: WebView2 says so again every few seconds.
        for _ in range(3):
            run.send("render_process_unresponsive")
        still_answers()
        # A new page: said once more.
        since = run.mark()
        run.send("navigate", uri="tivax://app/", user=True)
        run.loaded(since)
        for _ in range(2):
            run.send("render_process_unresponsive")
        still_answers()
        run.close()
        self.assertEqual(run.status, 0)
        # Left to WebView2 and to the page: nothing reloaded or made anew.
        self.assertEqual([e["ev"] for e in run.events if e["ev"] in ("reload", "own_page", "environment",
                                                                      "controller_closed")],
                         ["environment", "controller_closed"])
        self.assertEqual(len(run.find("navigate")), 1)
        self.assertEqual(run.err.splitlines(), ["The page is not responding; leaving it to finish"] * 2)

    def test_creation_failures_end_the_program_with_one_line(self):
        for stage, codes, prefix in [
            ("environment", [ERROR_INVALID_STATE], "Cannot start WebView2: "),
            ("environment", [E_ACCESSDENIED], "Cannot start WebView2: "),
            ("environment", [ERROR_FILE_EXISTS], "Cannot start WebView2: "),
            ("environment", [ERROR_DISK_FULL], "Cannot start WebView2: "),
            ("environment", [ERROR_PRODUCT_UNINSTALLED], "Cannot start WebView2: "),
            ("environment", [E_FAIL], "Cannot start WebView2: "),
            # Never tried again: another program's browser process, or the
            # window gone.
            ("controller", [ERROR_INVALID_STATE], "Cannot create the web view: "),
            ("controller", [E_ABORT], "Cannot create the web view: "),
            # Tried again from a new environment, but not for ever.
            ("controller", [E_FAIL, E_UNEXPECTED, E_FAIL], "Cannot create the web view: "),
        ]:
            with self.subTest(stage=stage, codes=codes):
                planned = ",".join(f"{stage}={code}" for code in codes)
                run = self.start(TIVAX_WEBVIEW2_STAND_IN_FAIL=planned)
                run.end()
                lines = run.err.splitlines()
                self.assertEqual((run.status, len(lines)), (1, 1), run.err)
                self.assertTrue(lines[0].startswith(prefix), lines)
                self.assertFalse(run.find("visible"), "no window is shown")
                self.assertEqual(len(run.find("environment")), 1 if stage == "environment" or len(codes) == 1
                                 else len(codes))

    def test_failed_creations_tried_again_and_at_a_revival(self):
        # Tried again as WebView2 advises, from a new environment.
        run = self.start(TIVAX_WEBVIEW2_STAND_IN_FAIL=f"controller={E_FAIL},controller={E_UNEXPECTED}")
        run.loaded()
        self.assertEqual(len(run.find("environment")), 3)
        self.assertTrue(run.wait("visible")["value"])
        run.close()
        self.assertEqual((run.status, run.err), (0, ""))
        # A web view made anew after a browser process death fails the same way.
        for stage, code, status in [("controller", E_FAIL, 0), ("environment", E_ACCESSDENIED, 1)]:
            with self.subTest(stage=stage):
                run = self.start()
                run.loaded()
                run.send("fail", stage=stage, code=code)
                since = run.mark()
                run.send("browser_process_exited")
                if status == 0:
                    run.loaded(run.wait("controller", since)["n"], uri="tivax://app/")
                    run.close()
                else:
                    run.end()
                self.assertEqual(run.status, status)
                self.assertEqual(len(run.err.splitlines()), 1 if status == 0 else 2, run.err)

    def probe(self, command):
        """The first copy's window as window_probe reads it, after `command`."""
        done = subprocess.run([ARGS.wine_run, ARGS.probe, command], capture_output=True, timeout=START_TIMEOUT,
                              stdin=subprocess.DEVNULL)
        return json.loads(done.stdout.decode().splitlines()[-1])

    def second_start(self):
        second = subprocess.run([ARGS.wine_run, self.program], capture_output=True, timeout=START_TIMEOUT,
                                stdin=subprocess.DEVNULL)
        self.assertEqual((second.returncode, second.stdout.decode().replace("\r\n", "\n"), second.stderr), (0, "Yes a tivax process was running\n", b""))

    def test_a_second_start_brings_the_window_to_the_front(self):
        run = self.start()
        run.loaded()
        front = {"found": True, "iconic": False, "visible": True, "foreground": True}
        self.assertEqual(self.probe("minimize")["iconic"], True)
        self.second_start()
        self.assertEqual(self.probe("state"), front, "the minimised window was not restored to the front")

        said = os.path.join(self.folder, "cover.txt")
        # Z: is the prefix's drive for the Unix root.
        cover = subprocess.Popen([ARGS.wine_run, ARGS.probe, "cover", "Z:" + said], stdout=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(end_group, cover)
        def cover_said():
            try:
                with open(said) as file:
                    return file.read()
            except FileNotFoundError:
                return ""
        deadline = time.monotonic() + START_TIMEOUT
        while not cover_said().endswith("\n") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(cover_said(), "covering\n")
        self.assertEqual(self.probe("state")["foreground"], False)
        self.second_start()
        self.assertEqual(self.probe("state"), front, "the covered window was not made the foreground window")
        run.close()
        self.assertEqual(run.status, 0)

    def test_installed_into_a_folder_with_non_ascii_letters_finds_its_page(self):
        if not ARGS.installer:
            self.skipTest("this build makes no installer (no makensis)")
        folder = "C:\\Tiva\u1e8d-M\u00fcller-\u6e2c\u8a66"
        installed = os.path.join(ARGS.wine_prefix, "drive_c", folder[3:])
        env = dict(os.environ, LC_ALL="C.UTF-8")
        uninstall = [ARGS.wine_run, os.path.join(installed, "uninstall.exe"), "/S", "_?=" + folder]
        self.addCleanup(shutil.rmtree, installed, True)
        self.addCleanup(subprocess.run, uninstall, env=env, capture_output=True, timeout=120)
        # /D= comes last, unquoted.
        setup = subprocess.run([ARGS.wine_run, ARGS.installer, "/S", "/D=" + folder], env=env, capture_output=True,
                               timeout=300)
        self.assertEqual(setup.returncode, 0, setup.stderr)
        self.assertTrue(os.path.isfile(os.path.join(installed, "htmlui", "index.html")))
        with open(os.path.join(installed, "htmlui", "index.html"), "rb") as file:
            index = file.read()
        # The installed program, talking to the stand-in instead of the loader.
        shutil.copy(ARGS.loader, os.path.join(installed, "WebView2Loader.dll"))
        self.program = os.path.join(installed, "tivax.exe")
        run = self.start()
        response = run.wait("response", uri="tivax://app/", context="document")
        self.assertEqual(response["status"], 200)
        self.assert_body(response, index)
        run.close()
        self.assertEqual((run.status, run.err), (0, ""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tivax", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--installer")
    parser.add_argument("--probe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
