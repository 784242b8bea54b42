"""The main window and the page bridge on the real WebKitGTK window."""

import json
import os
import signal
import stat
import time
import unittest
from pathlib import Path

import harness
from harness import PageError

FULL_DISK_ACCESS_LINK = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"
REFUSED = "only answers the Tivax page"


def fake_open_command(home):
    """A stand-in `open` on a PATH folder of the sandbox that records each
    run's arguments, one JSON list a line: proof of whether an operation ran."""
    folder = Path(home.path("bin"))
    folder.mkdir(exist_ok=True)
    log = Path(home.path("open.log"))
    script = folder / "open"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(folder), log


def opened(log):
    return log.read_text().splitlines() if log.exists() else []


def inspector_shown(display, shell, server, full_height, href=None):
    """True when a web inspector is open: docked in the window (the page
    gets shorter) or in a window of its own."""
    if display.windows("Inspector", pid=shell.window_pid):
        return True
    return server.evaluate("return innerHeight", href=href) < full_height


def use_last_context_menu_item(display, shell):
    """Right-clicks the page and picks the context menu's last item: "Inspect
    Element" when developer extras are on, "Reload" otherwise."""
    window = shell.window()
    shell.activate()
    display.xdotool("mousemove", "--window", window, "600", "450", "click", "3")
    harness.wait_until(lambda: _menu_open(display, shell), 10, "the context menu")
    display.xdotool("key", "Up")
    display.xdotool("key", "Return")


def _menu_open(display, shell):
    # The menu is an extra small mapped window of the program.
    for window in display.windows("", pid=shell.window_pid):
        width, height = display.geometry(window)
        if 50 < width < 600 and 50 < height < 600:
            return True
    return False


class Rig:
    """Display, sandbox, page server and one program run, ended in reverse."""

    def __init__(self, cleanup, app_mode=None, port=0, extra_env=None):
        self.cleanup = cleanup  # addClassCleanup or addCleanup of the test
        self.display = harness.Display()
        cleanup(self.display.stop)
        self.home = harness.Sandbox()
        cleanup(self.home.cleanup)
        self.server = harness.PageServer(port=port)
        cleanup(self.server.stop)
        self.open_folder, self.open_log = fake_open_command(self.home)
        self.env = {"PATH": self.open_folder + os.pathsep + os.environ.get("PATH", ""), "USER": "e2e-user"}
        self.env.update(extra_env or {})
        self.app_mode = app_mode

    def start(self, program):
        shell = harness.Shell(program, self.display, self.home, app_mode=self.app_mode, env=self.env)
        self.cleanup(shell.stop)
        shell.window()
        return shell


class ProductionWindowTest(unittest.TestCase):
    """Production: a test page in the htmlui folder beside a copy of the program."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        cls.home = cls.rig.home
        site = harness.make_page_folder(cls.home.path("site"), cls.server.origin)
        cls.program = harness.install_copy(harness.BINARY, cls.home, site)
        cls.htmlui = Path(cls.program).parent / "htmlui"
        cls.shell = cls.rig.start(cls.program)
        cls.page = cls.server.wait_for_page()[0]

    def test_window_opens_at_1200_by_900_and_keeps_its_minimum_size(self):
        display, window = self.rig.display, self.shell.window()
        self.assertEqual(display.geometry(window), (1200, 900))
        self.assertIn("minimum size: 1024 by 768", display.xprop(window, "WM_NORMAL_HINTS"))
        try:
            display.xdotool("windowsize", window, "700", "500")
            time.sleep(1)  # what the window manager and GTK make of the request
            width, height = display.geometry(window)
            self.assertGreaterEqual(width, 1024)
            self.assertGreaterEqual(height, 768)
        finally:
            display.xdotool("windowsize", window, "1200", "900")
            harness.wait_until(lambda: display.geometry(window) == (1200, 900), 10, "the window's size back")

    def test_page_is_the_index_file_of_htmlui_and_loads_its_modules(self):
        self.assertEqual(self.page, (self.htmlui / "index.html").as_uri())
        harness.wait_until(lambda: self.server.evaluate("return window.TIVAX_TEST_MODULE === 'loaded'", href=self.page),
                           10, "the page's module scripts")

    def test_results_reach_the_page(self):
        before = opened(self.rig.open_log)
        cases = [
            ("get_user_folder", self.home.home),
            ("py_getdefaultdir", self.home.home),
            ("py_get_username", "e2e-user"),
            ("py_open_fullDiskAccess", None),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.server.call(name, href=self.page), expected)
        self.assertEqual(opened(self.rig.open_log), before + [FULL_DISK_ACCESS_LINK])

    def test_failures_reject_with_their_message(self):
        cases = [
            ("missing argument", "return await window.tivax.py_set_token();", "py_set_token takes 1 argument, not 0"),
            ("extra argument", "return await window.tivax.get_user_folder(1);", "get_user_folder takes 0 arguments, not 1"),
            ("unknown operation", harness.raw_bridge_call('{"name": "no_such_operation", "args": []}'),
             "Unknown operation: no_such_operation"),
            ("not a call", harness.raw_bridge_call("not json"), "A bridge call must be"),
            ("page exception", "throw new Error('page side')", "page side"),
        ]
        for label, code, message in cases:
            with self.subTest(label):
                with self.assertRaises(PageError) as caught:
                    self.server.evaluate(code, href=self.page)
                self.assertIn(message, str(caught.exception))
        # A failed call leaves the bridge working.
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def test_bridge_is_there_before_page_scripts_run(self):
        # control.js, the page's first script, saw window.tivax already.
        names = self.server.evaluate("return Object.keys(window.tivax).sort()", href=self.page)
        self.assertIn("py_set_token", names)
        self.assertIn("choose_folder", names)
        self.assertTrue(self.server.evaluate("return Object.isFrozen(window.tivax)", href=self.page))
        # The message handler lives in a script world of its own: page code
        # cannot post to it with a caller of its choosing.
        self.assertTrue(self.server.evaluate(
            "return !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivax)",
            href=self.page))

    def test_developer_tools_are_off(self):
        full_height = self.server.evaluate("return innerHeight", href=self.page)
        loads = len(self.server.pages)
        use_last_context_menu_item(self.rig.display, self.shell)
        # Without developer extras the menu's last item reloads the page.
        self.server.wait_for_page(count=loads + 1)
        self.assertFalse(inspector_shown(self.rig.display, self.shell, self.server, full_height, href=self.page))

    def test_files_outside_htmlui_may_not_call(self):
        outside = {
            "another folder": self.home.path("elsewhere"),
            "a folder whose name begins like htmlui": str(self.htmlui) + "-copy",
        }
        before = opened(self.rig.open_log)
        try:
            for label, folder in outside.items():
                with self.subTest(label):
                    harness.make_page_folder(folder, self.server.origin)
                    href = self.server.navigate((Path(folder) / "index.html").as_uri())
                    self.assertTrue(self.server.evaluate("return typeof window.tivax === 'object'", href=href))
                    with self.assertRaises(PageError) as caught:
                        self.server.call("py_open_fullDiskAccess", href=href)
                    self.assertIn(REFUSED, str(caught.exception))
                    self.assertEqual(opened(self.rig.open_log), before)
        finally:
            self.server.navigate(self.page)
        self.assertEqual(self.server.call("py_getdefaultdir", href=self.page), self.home.home)


class DevelopmentWindowTest(unittest.TestCase):
    """Development: the page comes from a server on localhost:5173."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup, app_mode="dev", port=harness.DEV_PORT)
        cls.server = cls.rig.server
        cls.home = cls.rig.home
        cls.server.folder = harness.make_page_folder(cls.home.path("site"))
        # Pages of another origin, driven through their own server.
        cls.other = harness.PageServer()
        cls.addClassCleanup(cls.other.stop)
        cls.other.folder = harness.make_page_folder(cls.home.path("other-site"), cls.other.origin)
        cls.shell = cls.rig.start(harness.install_copy(harness.BINARY, cls.home))
        cls.page = cls.server.wait_for_page()[0]

    def test_page_comes_from_the_development_server(self):
        self.assertEqual(self.page, "http://localhost:5173/index.html")
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def test_developer_tools_are_on(self):
        full_height = self.server.evaluate("return innerHeight", href=self.page)
        use_last_context_menu_item(self.rig.display, self.shell)
        harness.wait_until(lambda: inspector_shown(self.rig.display, self.shell, self.server, full_height, self.page),
                           20, "the web inspector")

    def test_frames_may_not_call(self):
        frames = {
            "cross-origin frame": (self.other, self.other.url("/index.html?frame")),
            "same-origin frame": (self.server, self.server.url("/index.html?frame")),
        }
        before = opened(self.rig.open_log)
        for label, (server, src) in frames.items():
            with self.subTest(label):
                seen = len(server.pages)
                self.server.evaluate(f"""
                    const frame = document.createElement('iframe');
                    frame.src = {json.dumps(src)};
                    document.body.appendChild(frame);""", href=self.page)
                try:
                    href = server.wait_for_page(count=seen + 1)[-1]
                    self.assertEqual(href, src)
                    self.assertFalse(server.evaluate("return window === window.top", href=href))
                    with self.assertRaises(PageError) as caught:
                        server.call("py_open_fullDiskAccess", href=href)
                    self.assertIn(REFUSED, str(caught.exception))
                    self.assertEqual(opened(self.rig.open_log), before)
                finally:
                    self.server.evaluate("document.querySelectorAll('iframe').forEach((f) => f.remove());",
                                         href=self.page)
        # The top page still may.
        self.assertIsNone(self.server.call("py_open_fullDiskAccess", href=self.page))
        self.assertEqual(opened(self.rig.open_log), before + [FULL_DISK_ACCESS_LINK])

    def test_pages_of_other_origins_may_not_call(self):
        others = {
            "another port": (self.other, self.other.url("/index.html")),
            # The development server itself, reached under another host name.
            "another host": (self.server, f"http://127.0.0.1:{harness.DEV_PORT}/index.html"),
        }
        before = opened(self.rig.open_log)
        for label, (server, url) in others.items():
            with self.subTest(label):
                seen = len(server.pages)
                self.server.submit(f"setTimeout(() => {{ location.href = {json.dumps(url)}; }}, 0);",
                                   href=self.page).result()
                try:
                    href = server.wait_for_page(count=seen + 1)[-1]
                    self.assertEqual(href, url)
                    with self.assertRaises(PageError) as caught:
                        server.call("py_open_fullDiskAccess", href=href)
                    self.assertIn(REFUSED, str(caught.exception))
                    self.assertEqual(opened(self.rig.open_log), before)
                finally:
                    seen = len(self.server.pages)
                    server.submit(f"setTimeout(() => {{ location.href = {json.dumps(self.page)}; }}, 0);",
                                  href=url).result()
                    self.server.wait_for_page(count=seen + 1)
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)


class DevelopmentServerLaterTest(unittest.TestCase):
    """The shell started before the development server waits for it."""

    def test_page_loads_once_the_server_answers(self):
        rig = Rig(self.addCleanup, app_mode="dev")
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        time.sleep(3)  # several failed attempts, each followed by the waiting page
        self.assertIsNone(shell.process.poll())
        server = harness.PageServer(harness.make_page_folder(rig.home.path("site")), port=harness.DEV_PORT)
        self.addCleanup(server.stop)
        self.assertEqual(server.wait_for_page(timeout=20)[0], "http://localhost:5173/index.html")
        self.assertEqual(server.call("py_getdefaultdir"), rig.home.home)
        self.assertEqual(shell.close(), 0)


class LifecycleTest(unittest.TestCase):
    """Closing, and the page's web data across restarts."""

    def test_closing_the_window_ends_every_process_with_status_0(self):
        rig = Rig(self.addCleanup)
        site = harness.make_page_folder(rig.home.path("site"), rig.server.origin)
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home, site))
        rig.server.wait_for_page()
        self.assertEqual(shell.close(), 0)
        self.assertEqual(shell.stdout, harness.STATUS_LINE + "\n")
        # WebKit's helper processes share the program's session; they end too.
        harness.wait_until(lambda: not _session_alive(shell.process.pid), 15, "WebKit's processes to end")

    def test_page_comes_back_when_its_web_process_dies(self):
        rig = Rig(self.addCleanup)
        site = harness.make_page_folder(rig.home.path("site"), rig.server.origin)
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home, site))
        rig.server.wait_for_page()
        web = _web_processes(shell.process.pid)
        self.assertTrue(web, "no web process found")
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        page = rig.server.wait_for_page(count=2)[-1]
        self.assertEqual(rig.server.call("py_getdefaultdir", href=page), rig.home.home)
        self.assertIn("web process crashed", shell.stderr)
        self.assertEqual(shell.close(), 0)

    def test_local_storage_and_cookies_survive_a_restart_in_the_web_view_folder(self):
        rig = Rig(self.addCleanup, app_mode="dev", port=harness.DEV_PORT)
        rig.server.folder = harness.make_page_folder(rig.home.path("site"))
        program = harness.install_copy(harness.BINARY, rig.home)
        value = "kept-across-restarts-7f3a"

        first = rig.start(program)
        page = rig.server.wait_for_page()[0]
        rig.server.evaluate(f"""
            localStorage.setItem('e2e', {json.dumps(value)});
            document.cookie = 'e2e={value}; max-age=86400; path=/';""", href=page)
        self.assertEqual(first.close(), 0)

        second = rig.start(program)
        page = rig.server.wait_for_page(count=2)[-1]
        self.assertEqual(rig.server.evaluate("return localStorage.getItem('e2e')", href=page), value)
        self.assertIn(f"e2e={value}", rig.server.evaluate("return document.cookie", href=page))
        self.assertEqual(second.close(), 0)

        holders = _files_holding(rig.home.root, value)
        self.assertTrue(holders, "no file holds the stored value")
        for path in holders:
            self.assertTrue(Path(path).is_relative_to(rig.home.wbv_path), path)
        self.assertFalse(_files_holding(rig.home.app_data_path, value))
        # Nothing in the toolkit's default folders, named after the program.
        name = Path(program).name
        for base in (rig.home.data, rig.home.cache, rig.home.config):
            self.assertFalse(os.path.exists(os.path.join(base, name)), f"{base}/{name} exists")


def _web_processes(session):
    """Pids of WebKit's web content processes in the program's session."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) != session:
                continue
            with open(f"/proc/{entry}/comm") as comm:
                if comm.read().strip() == "WebKitWebProces":
                    found.append(int(entry))
        except OSError:
            continue
    return found


def _session_alive(session):
    try:
        os.killpg(session, 0)
        return True
    except ProcessLookupError:
        return False


def _files_holding(folder, text):
    """Files under `folder` whose bytes hold `text` (as UTF-8 or UTF-16)."""
    needles = [text.encode("utf-8"), text.encode("utf-16-le")]
    found = []
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            try:
                data = Path(path).read_bytes()
            except OSError:
                continue
            if any(needle in data for needle in needles):
                found.append(path)
    return found


if __name__ == "__main__":
    harness.main()
