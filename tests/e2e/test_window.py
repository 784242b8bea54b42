"""The main window and the page bridge on the real WebKitGTK window."""

import json
import os
import signal
import socket
import stat
import time
import unittest
from pathlib import Path

import harness
from harness import PageError

NO_FULL_DISK_ACCESS = "Full Disk Access is a macOS setting: there is nothing to open on Linux"
REFUSED = "only answers calls made through window.tivax"
# Frames get no window.tivax: a frame can only post to the handler itself.
FRAME_CALL = """
    if (window.tivax !== undefined) throw new Error('window.tivax is there in a frame');
    return await window.webkit.messageHandlers.tivax.postMessage('{"name": "py_open_fullDiskAccess", "args": []}');"""


def stand_in(home, name, body):
    """A stand-in command `name` in a PATH folder of the sandbox running the
    shell script `body`; its folder."""
    folder = Path(home.path("bin"))
    folder.mkdir(exist_ok=True)
    script = folder / name
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(folder)


def fake_open_command(home, delay=0):
    """Stand-ins for `open` and `xdg-open` that record each run's arguments,
    one line a run, in open.log and browser.log: proof of whether an
    operation ran. `open` sleeps `delay` seconds before it ends."""
    log, browser_log = Path(home.path("open.log")), Path(home.path("browser.log"))
    pause = f"sleep {delay}\n" if delay else ""
    stand_in(home, "open", f"printf '%s\\n' \"$*\" >> '{log}'\n{pause}")
    folder = stand_in(home, "xdg-open", f"printf '%s\\n' \"$*\" >> '{browser_log}'\n")
    return folder, log, browser_log


def opened(log):
    return log.read_text().splitlines() if log.exists() else []


def inspector_shown(display, shell, server, full_height, href=None):
    """True when a web inspector is open: docked in the window (the page
    gets shorter) or in a window of its own."""
    if display.windows("Inspector", pid=shell.window_pid):
        return True
    return server.evaluate("return innerHeight", href=href) < full_height


def open_context_menu(display, shell, timeout):
    """Right-clicks the page; whether a context menu came up within `timeout`."""
    window = shell.window()
    shell.activate()
    display.xdotool("mousemove", "--window", window, "600", "450", "click", "3")
    try:
        harness.wait_until(lambda: _menu_open(display, shell), timeout, "the context menu")
        return True
    except harness.HarnessError:
        return False


def use_last_context_menu_item(display, shell):
    """Right-clicks the page and picks the context menu's last item ("Inspect
    Element" when developer extras are on)."""
    if not open_context_menu(display, shell, 10):
        raise harness.HarnessError("no context menu came up")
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

    def __init__(self, cleanup, app_mode=None, port=0, extra_env=None, open_delay=0, hosts=("127.0.0.1", "::1")):
        self.cleanup = cleanup  # addClassCleanup or addCleanup of the test
        self.display = harness.Display()
        cleanup(self.display.stop)
        self.home = harness.Sandbox()
        cleanup(self.home.cleanup)
        self.server = harness.PageServer(port=port, hosts=hosts)
        cleanup(self.server.stop)
        self.open_folder, self.open_log, self.browser_log = fake_open_command(self.home, open_delay)
        self.env = {"PATH": self.open_folder + os.pathsep + os.environ.get("PATH", ""), "USER": "e2e-user"}
        self.env.update(extra_env or {})
        self.app_mode = app_mode

    def start(self, program, args=()):
        shell = harness.Shell(program, self.display, self.home, app_mode=self.app_mode, env=self.env, args=args)
        self.cleanup(shell.stop)
        shell.window()
        return shell

    def install_production(self):
        """The app's page beside a copy of the program, and pages of another
        origin (for frames and links) on the server; the copy's path."""
        site = harness.make_page_folder(self.home.path("site"), self.server.origin)
        self.server.folder = harness.make_page_folder(self.home.path("other-site"), self.server.origin)
        return harness.install_copy(harness.BINARY, self.home, site)


class ProductionWindowTest(unittest.TestCase):
    """Production: a test page in the htmlui folder beside a copy of the
    program, served at the app origin."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        cls.home = cls.rig.home
        cls.program = cls.rig.install_production()
        # Pages of another folder on disk.
        cls.elsewhere = Path(harness.make_page_folder(cls.home.path("elsewhere"), cls.server.origin))
        cls.htmlui = Path(cls.program).parent / "htmlui"
        # A file beside the page folder that no request may reach.
        cls.secret = cls.htmlui.parent / "secret.txt"
        cls.secret.write_text("e2e-secret-beside-htmlui")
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

    def test_page_is_served_at_the_app_origin_with_its_bundled_files(self):
        self.assertEqual(self.page, "tivax://app/")
        bundle = harness.wait_until(lambda: self.server.evaluate("return window.TIVAX_TEST_BUNDLE || null",
                                                                 href=self.page), 15, "the page's bundled code")
        self.assertEqual(bundle, {"module": "loaded", "lazy": "lazy", "json": "json", "worker": "worker loaded"})
        self.assertEqual(self.server.evaluate("return getComputedStyle(document.body).color", href=self.page),
                         "rgb(1, 2, 3)")
        # Nothing outside the page folder can be read, however it is asked for.
        reads = {
            "file URL": self.secret.as_uri(),
            "dot segments": "/../secret.txt",
            "encoded dot segments": "/%2e%2e/secret.txt",
            "encoded slashes": "/assets/..%2f..%2fsecret.txt",
            "missing file": "/assets/missing.js",
        }
        outcomes = self.server.evaluate(f"""
            const outcomes = {{}};
            for (const [label, address] of Object.entries({json.dumps(reads)})) {{
              try {{
                const response = await fetch(address);
                outcomes[label] = response.status + ' ' + (await response.text());
              }} catch (error) {{
                outcomes[label] = 'failed';
              }}
            }}
            return outcomes;""", href=self.page)
        for label, outcome in outcomes.items():
            with self.subTest(label):
                self.assertIn(outcome, ("failed", "404 "))
        self.assertEqual(outcomes["missing file"], "404 ")

    def test_results_reach_the_page(self):
        before = opened(self.rig.open_log)
        cases = [
            ("get_user_folder", self.home.home),
            ("py_getdefaultdir", self.home.home),
            ("py_get_username", "e2e-user"),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.server.call(name, href=self.page), expected)
        # Full Disk Access is macOS's: Debian's `open` (xdg-open) is not run.
        with self.assertRaises(PageError) as caught:
            self.server.call("py_open_fullDiskAccess", href=self.page)
        self.assertIn(NO_FULL_DISK_ACCESS, str(caught.exception))
        self.assertEqual(opened(self.rig.open_log), before)

    def test_failures_reject_with_their_message(self):
        kept = {"token": "kept-while-others-fail"}
        self.assertIsNone(self.server.call("py_set_token", kept, href=self.page))
        nested = "let deep = 1; for (let i = 0; i < 1000; i++) deep = [deep];"
        cases = [
            ("missing argument", "return await window.tivax.py_set_token();", "py_set_token takes 1 argument, not 0"),
            ("extra argument", "return await window.tivax.get_user_folder(1);", "get_user_folder takes 0 arguments, not 1"),
            ("unknown operation", harness.raw_bridge_call('{"name": "no_such_operation", "args": []}'),
             "Unknown operation: no_such_operation"),
            ("not JSON", harness.raw_bridge_call("not json"), "The call is not valid JSON text"),
            ("not a call", harness.raw_bridge_call('{"args": []}'), "A bridge call must be"),
            ("page exception", "throw new Error('page side')", "page side"),
            # Values JSON cannot carry are refused before they are sent.
            ("undefined", "py_set_token(undefined)", "TypeError: py_set_token: the value is undefined"),
            ("function", "py_set_token({ f() {} })", 'TypeError: py_set_token: the value at "f" is a function'),
            ("symbol", "py_set_token([Symbol('s')])", 'TypeError: py_set_token: the value at "0" is a symbol'),
            ("NaN", "py_set_token({ n: NaN })", 'TypeError: py_set_token: the value at "n" is NaN'),
            ("Infinity", "py_set_token([1, -Infinity])", "TypeError: py_set_token: the value at \"1\" is -Infinity"),
            ("lone surrogate", "py_set_token('a\\ud800')", "TypeError: py_set_token: the value holds a lone surrogate"),
            ("lone low surrogate first", "py_set_token('\\udc00a')", "TypeError: py_set_token: the value holds a lone surrogate"),
            ("lone low surrogate in a name", "py_set_token({ 'a\\udc00': 1 })", "TypeError: py_set_token: a member name holds a lone surrogate"),
            ("too deep", nested + "py_set_token(deep)", "The value is nested too deeply: at most 100 levels"),
            ("too large", "py_set_token('x'.repeat(5 << 20))", "The call is too large"),
        ]
        for label, code, message in cases:
            if code.startswith("py_set_token") or code.startswith(nested):
                call = code.rsplit("py_set_token", 1)
                code = (call[0] + "try { await window.tivax.py_set_token" + call[1] + "; }"
                        " catch (error) { throw new Error(error.name + ': ' + error.message); }")
            with self.subTest(label):
                with self.assertRaises(PageError) as caught:
                    self.server.evaluate(code, href=self.page)
                self.assertIn(message, str(caught.exception))
        # A failed call leaves the bridge working, and the stored value as it was.
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)
        self.assertEqual(self.server.call("py_get_token", href=self.page), kept)
        # Both halves of a pair together are no lone surrogate.
        paired = {"pair \U0001F600": "\U0001F600x\U0001F600"}
        self.assertIsNone(self.server.call("py_set_token", paired, href=self.page))
        self.assertEqual(self.server.call("py_get_token", href=self.page), paired)

    def test_bridge_is_there_before_page_scripts_run(self):
        # control.js, the page's first script, saw window.tivax already.
        names = self.server.evaluate("return Object.keys(window.tivax).sort()", href=self.page)
        self.assertIn("py_set_token", names)
        self.assertIn("choose_folder", names)
        self.assertTrue(self.server.evaluate("return Object.isFrozen(window.tivax)", href=self.page))
        # Page code can post to the message handler, but a call counts only
        # with the key its frame's isolated world made; one of its own making,
        # or none, is refused, and so is a key offered a second time once
        # the page's own script took it.
        outcome = self.server.evaluate("""
            const handler = window.webkit.messageHandlers.tivax;
            const call = '{"name": "get_user_folder", "args": []}';
            const outcome = {};
            for (const [label, message] of [['no key', call], ['made-up key', 'ab'.repeat(16) + '\\n' + call],
                                            ['empty key', '\\n' + call]]) {
              try { await handler.postMessage(message); outcome[label] = 'answered'; }
              catch (error) { outcome[label] = String(error.message || error); }
            }
            let offered = null;
            document.addEventListener('tivax-bridge-key', (event) => { offered = event.detail; });
            document.dispatchEvent(new Event('tivax-bridge-hello'));
            outcome.offered_again = offered;
            return outcome;""", href=self.page)
        self.assertEqual(set(outcome), {"no key", "made-up key", "empty key", "offered_again"})
        for label in ("no key", "made-up key", "empty key"):
            self.assertIn("only answers calls made through window.tivax", outcome[label], label)
        self.assertIsNone(outcome["offered_again"])

    def test_context_menu_offers_neither_inspector_nor_reload(self):
        display = self.rig.display
        full_height = self.server.evaluate("window.E2E_SAME_DOCUMENT = true; return innerHeight", href=self.page)
        loads = len(self.server.pages)
        # Without developer extras and without Back, Forward, Stop and Reload
        # the menu may have nothing left to show; whatever comes up, its last
        # item neither reloads the page nor opens an inspector.
        if open_context_menu(display, self.shell, 3):
            display.xdotool("key", "Up")
            display.xdotool("key", "Return")
        time.sleep(2)
        self.assertTrue(self.server.evaluate("return window.E2E_SAME_DOCUMENT === true", href=self.page))
        self.assertEqual(len(self.server.pages), loads)
        self.assertFalse(inspector_shown(display, self.shell, self.server, full_height, href=self.page))
        display.xdotool("key", "Escape")

    def test_navigation_leaves_the_app_only_for_the_browser(self):
        # A repeat of one address soon after is merged into the first launch,
        # so each case has an address of its own.
        foreign = [self.server.url(f"/index.html?foreign{n}") for n in range(3)]
        # Links and window.open are clicked as a user clicks them (a popup
        # needs a user's gesture): the element covers the page.
        link = ("const a = document.createElement('a'); a.id = 'e2e-target'; a.href = {url}; {more}"
                " a.style = 'position:fixed;inset:0;display:block;background:#eee';"
                " a.textContent = 'go'; document.body.appendChild(a);")
        button = ("const b = document.createElement('button'); b.id = 'e2e-target';"
                  " b.onclick = () => {{ window.E2E_POPUP = window.open({url}); }};"
                  " b.style = 'position:fixed;inset:0'; b.textContent = 'go'; document.body.appendChild(b);")
        cases = [
            # A file of another page folder once could call the bridge.
            ("file URL", f"location.href = {json.dumps((self.elsewhere / 'index.html').as_uri())};", False, None),
            ("another scheme", "location.href = 'ftp://127.0.0.1/x';", False, None),
            ("link", link.format(url=json.dumps(foreign[0]), more=""), True, foreign[0]),
            ("link with target=_blank", link.format(url=json.dumps(foreign[1]), more="a.target = '_blank';"), True,
             foreign[1]),
            ("window.open", button.format(url=json.dumps(foreign[2])), True, foreign[2]),
            # No popup is made, not even of the app's own page.
            ("window.open of the app's page", button.format(url="'/index.html?popup'"), True, None),
        ]
        self.server.evaluate("window.E2E_SAME_DOCUMENT = true;", href=self.page)
        for label, script, click, browsed in cases:
            with self.subTest(label):
                before, loads = opened(self.rig.browser_log), len(self.server.pages)
                self.server.evaluate(f"window.E2E_POPUP = null; {script}", href=self.page)
                if click:
                    self.shell.activate()
                    self.rig.display.xdotool("mousemove", "--window", self.shell.window(), "600", "450", "click", "1")
                if browsed:
                    harness.wait_until(lambda: opened(self.rig.browser_log) != before, 10, "the stand-in browser")
                time.sleep(1.5)  # a page that was going to come up would have
                self.assertEqual(opened(self.rig.browser_log), before + ([browsed] if browsed else []))
                self.assertEqual(len(self.server.pages), loads, "another page came up")
                self.assertEqual(self.server.evaluate(
                    "document.getElementById('e2e-target')?.remove();"
                    " return [location.href, window.E2E_SAME_DOCUMENT, window.E2E_POPUP];", href=self.page),
                    [self.page, True, None])
                self.assertEqual(self.rig.display.windows("", pid=self.shell.window_pid), [self.shell.window()])
        self.assertEqual(self.server.call("py_getdefaultdir", href=self.page), self.home.home)

    def test_frames_reach_no_bridge(self):
        before = opened(self.rig.open_log)
        call = json.dumps('{"name": "py_open_fullDiskAccess", "args": []}')
        # A page of another origin in a frame tries the parent's bridge.
        attacks = f"""
            const outcome = {{}};
            try {{ await parent.tivax.py_open_fullDiskAccess(); outcome.parent_tivax = 'answered'; }}
            catch (error) {{ outcome.parent_tivax = error.name; }}
            try {{
              parent.document.dispatchEvent(new CustomEvent('tivax-bridge-call',
                {{ detail: JSON.stringify({{ id: 7, request: {call} }}) }}));
              outcome.parent_document = 'dispatched';
            }} catch (error) {{ outcome.parent_document = error.name; }}
            const channel = new MessageChannel();
            channel.port1.onmessage = (event) => {{ outcome.port_answer = event.data; }};
            parent.postMessage('tivax-bridge-port', '*', [channel.port2]);
            channel.port1.postMessage({{ id: 1, request: {call} }});
            parent.postMessage({{ id: 2, request: {call} }}, '*');
            await new Promise((resolve) => setTimeout(resolve, 1500));
            return outcome;"""
        frames = {
            "frame of another origin": self.server.url("/index.html?frame"),
            "frame of the app's origin": "tivax://app/index.html?frame",
        }
        try:
            for label, src in frames.items():
                with self.subTest(label):
                    seen = len(self.server.pages)
                    self.add_frame(src)
                    href = self.server.wait_for_page(count=seen + 1)[-1]
                    self.assertEqual(href, src)
                    with self.assertRaises(PageError) as caught:
                        self.server.evaluate(FRAME_CALL, href=href)
                    self.assertIn(REFUSED, str(caught.exception))
                    if src.startswith("http"):
                        self.assertEqual(self.server.evaluate(attacks, href=href),
                                         {"parent_tivax": "SecurityError", "parent_document": "SecurityError"})
            with self.subTest("frame of a file"):
                seen = len(self.server.pages)
                self.add_frame((self.elsewhere / "index.html").as_uri())
                with self.assertRaises(harness.HarnessError, msg="a file from disk loaded in a frame"):
                    self.server.wait_for_page(timeout=5, count=seen + 1)
        finally:
            self.server.evaluate("document.querySelectorAll('iframe').forEach((f) => f.remove());", href=self.page)
        self.assertEqual(opened(self.rig.open_log), before)
        # The top page's bridge is unharmed.
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def add_frame(self, src):
        self.server.evaluate(f"""
            const frame = document.createElement('iframe');
            frame.src = {json.dumps(src)};
            document.body.appendChild(frame);""", href=self.page)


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
        self.assertEqual(self.page, harness.DEV_PAGE)
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def test_developer_tools_are_on(self):
        full_height = self.server.evaluate("return innerHeight", href=self.page)
        use_last_context_menu_item(self.rig.display, self.shell)
        harness.wait_until(lambda: inspector_shown(self.rig.display, self.shell, self.server, full_height, self.page),
                           60, "the web inspector")  # it took more than 20 s on a busy machine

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
                        server.evaluate(FRAME_CALL, href=href)
                    self.assertIn(REFUSED, str(caught.exception))
                    self.assertEqual(opened(self.rig.open_log), before)
                finally:
                    self.server.evaluate("document.querySelectorAll('iframe').forEach((f) => f.remove());",
                                         href=self.page)
        # The top page's call reaches the operation, which Linux has not.
        with self.assertRaises(PageError) as caught:
            self.server.call("py_open_fullDiskAccess", href=self.page)
        self.assertIn(NO_FULL_DISK_ACCESS, str(caught.exception))
        self.assertEqual(opened(self.rig.open_log), before)

    def test_other_origins_open_in_the_browser_and_the_own_origin_navigates(self):
        others = {"another port": self.other.url("/index.html")}
        self.server.evaluate("window.E2E_SAME_DOCUMENT = true;", href=self.page)
        for label, url in others.items():
            with self.subTest(label):
                before, loads = opened(self.rig.browser_log), len(self.server.pages) + len(self.other.pages)
                # Clicked as a user clicks: a launch needs a user's gesture.
                self.server.evaluate(
                    f"const a = document.createElement('a'); a.id = 'e2e-target'; a.href = {json.dumps(url)};"
                    " a.style = 'position:fixed;inset:0;display:block'; a.textContent = 'go';"
                    " document.body.appendChild(a);", href=self.page)
                self.shell.activate()
                self.rig.display.xdotool("mousemove", "--window", self.shell.window(), "600", "450", "click", "1")
                harness.wait_until(lambda: opened(self.rig.browser_log) != before, 10, "the stand-in browser")
                self.assertEqual(opened(self.rig.browser_log), before + [url])
                self.assertEqual(self.server.evaluate(
                    "document.getElementById('e2e-target').remove(); return [location.href, window.E2E_SAME_DOCUMENT]",
                    href=self.page), [self.page, True])
                self.assertEqual(len(self.server.pages) + len(self.other.pages), loads, "another page came up")
        # Within the development server's origin the page may move.
        moved = self.server.navigate(self.server.url("/index.html?moved"), href=self.page)
        self.assertEqual(self.server.call("get_user_folder", href=moved), self.home.home)
        self.server.navigate(self.page, href=moved)

    def test_console_messages_and_uncaught_errors_reach_the_error_stream(self):
        # A frame's console is not the page's, and a line break forges no line.
        frame = self.other.url("/index.html?console")
        seen = len(self.other.pages)
        self.server.evaluate(f"""
            const frame = document.createElement('iframe');
            frame.src = {json.dumps(frame)};
            document.body.appendChild(frame);""", href=self.page)
        self.other.wait_for_page(count=seen + 1)
        self.other.evaluate("console.log('e2e frame line');", href=frame)
        self.server.evaluate("""
            console.log('e2e two\\npage: console.log: forged');
            console.log('e2e console line', { n: 1 });
            console.error('e2e console error');
            setTimeout(() => { throw new Error('e2e uncaught'); }, 0);
            Promise.reject(new Error('e2e rejection'));
            await new Promise((resolve) => setTimeout(resolve, 100));""", href=self.page)
        expected = ['page: console.log: e2e console line {"n":1}', "page: console.error: e2e console error",
                    "page: uncaught Error: e2e uncaught", "page: unhandled rejection: Error: e2e rejection"]
        expected.append("page: console.log: e2e two\\npage: console.log: forged")
        harness.wait_until(lambda: all(line in self.shell.stderr for line in expected), 10,
                           f"the page's messages on the error stream (got {self.shell.stderr!r})")
        self.server.evaluate("document.querySelectorAll('iframe').forEach((f) => f.remove());", href=self.page)
        lines = self.shell.stderr.splitlines()
        self.assertNotIn("page: console.log: forged", lines)
        self.assertFalse([line for line in lines if "e2e frame line" in line])

    def test_f5_and_ctrl_r_reload(self):
        for key in ("F5", "ctrl+r"):
            with self.subTest(key):
                loads = len(self.server.pages)
                self.shell.activate()
                self.rig.display.xdotool("key", "--clearmodifiers", key)
                self.assertEqual(self.server.wait_for_page(count=loads + 1)[-1], self.page)


class DevelopmentServerLaterTest(unittest.TestCase):
    """The shell started before the development server waits for it."""

    def test_page_loads_once_the_server_answers(self):
        rig = Rig(self.addCleanup, app_mode="dev")
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        time.sleep(3)  # several failed attempts, each followed by the waiting page
        self.assertIsNone(shell.process.poll())
        server = harness.PageServer(harness.make_page_folder(rig.home.path("site")), port=harness.DEV_PORT)
        self.addCleanup(server.stop)
        # At either loopback address of the server: it starts listening on
        # one a moment before the other, and the window may look in between.
        page = server.wait_for_page(timeout=20)[0]
        self.assertIn(page, (harness.DEV_PAGE, harness.DEV_PAGE.replace("127.0.0.1", "[::1]")))
        self.assertEqual(server.call("py_getdefaultdir", href=page), rig.home.home)
        self.assertEqual(shell.close(), 0)


class DevelopmentServerSilentTest(unittest.TestCase):
    """A server that takes the connection and never answers does not leave
    a white window for ever: the waiting page comes, and the next try
    reaches the real server once it is up."""

    def test_page_loads_after_a_server_that_never_answered(self):
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", harness.DEV_PORT))
        silent.listen(16)
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        rig = Rig(self.addCleanup, app_mode="dev")
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        silent.settimeout(20)
        held.append(silent.accept()[0])  # the first load waits on this connection
        silent.close()
        server = harness.PageServer(harness.make_page_folder(rig.home.path("site")), port=harness.DEV_PORT)
        self.addCleanup(server.stop)
        self.assertEqual(server.wait_for_page(timeout=30)[0], harness.DEV_PAGE)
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

    def test_page_comes_back_when_its_web_process_dies_but_not_for_ever(self):
        rig = Rig(self.addCleanup)
        site = harness.make_page_folder(rig.home.path("site"), rig.server.origin)
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home, site))
        rig.server.wait_for_page()
        # The first three deaths within a minute reload the page (after 0, 1
        # and 4 s); the fourth shows an error page instead.
        for death in range(1, 5):
            web = harness.wait_until(lambda: _web_processes(shell.process.pid), 10, "a web process")
            for pid in web:
                os.kill(pid, signal.SIGKILL)
            if death < 4:
                page = rig.server.wait_for_page(count=death + 1)[-1]
                self.assertEqual(rig.server.call("py_getdefaultdir", href=page), rig.home.home)
        harness.wait_until(lambda: "showing an error page instead of reloading" in shell.stderr, 10,
                           "the error stream to say why")
        with self.assertRaises(harness.HarnessError):
            rig.server.wait_for_page(timeout=6, count=5)
        self.assertIn("web process crashed", shell.stderr)
        self.assertEqual(shell.close(), 0)


    def test_a_crash_at_an_address_that_is_not_a_page_reloads_the_start_page(self):
        rig = Rig(self.addCleanup)
        site = harness.make_page_folder(rig.home.path("site"), rig.server.origin)
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home, site))
        start = rig.server.wait_for_page()[0]
        rig.server.evaluate("history.pushState({}, '', '/assets/data-x.json');", href=start)
        for pid in harness.wait_until(lambda: _web_processes(shell.process.pid), 10, "a web process"):
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(rig.server.wait_for_page(count=2)[-1], start)
        self.assertEqual(rig.server.call("py_getdefaultdir", href=start), rig.home.home)
        self.assertEqual(shell.close(), 0)


class EndingTest(unittest.TestCase):
    """Every way of ending closes the window the same way: the token being
    stored, local storage and cookies written just before are kept, and the
    exit status is 0."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup, app_mode="dev", port=harness.DEV_PORT)
        cls.server = cls.rig.server
        cls.home = cls.rig.home
        cls.server.folder = harness.make_page_folder(cls.home.path("site"))
        cls.program = harness.install_copy(harness.BINARY, cls.home)

    def start(self):
        loads = len(self.server.pages)
        shell = self.rig.start(self.program)
        return shell, self.server.wait_for_page(count=loads + 1)[-1]

    def ends_and_keeps(self, end):
        value = f"kept-{self._testMethodName}"
        token = {"token": value}
        shell, page = self.start()
        # The store is not awaited: it is still queued or running when the
        # end comes. The cheap call's answer shows that the store arrived.
        self.server.evaluate(f"""
            window.tivax.py_set_token({json.dumps(token)});
            localStorage.setItem('e2e', {json.dumps(value)});
            document.cookie = 'e2e={value}; max-age=86400; path=/';
            await window.tivax.get_user_folder();""", href=page)
        end(shell)
        self.assertEqual(shell.wait(20), 0, shell.stderr[-2000:])

        shell, page = self.start()
        self.assertEqual(self.server.evaluate(
            "return [await window.tivax.py_get_token(), localStorage.getItem('e2e'), document.cookie]", href=page),
            [token, value, f"e2e={value}"])
        self.assertEqual(shell.close(), 0)
        return value

    def test_closing_the_window_keeps_what_was_just_written(self):
        value = self.ends_and_keeps(self.press_close)
        # Web data lies in the web view's folder, nowhere else.
        holders = _files_holding(self.home.root, value)
        self.assertTrue(holders, "no file holds the stored value")
        for path in holders:
            self.assertTrue(Path(path).is_relative_to(self.home.wbv_path), path)
        self.assertFalse(_files_holding(self.home.app_data_path, value))
        # Nothing in the toolkit's default folders, named after the program.
        name = Path(self.program).name
        for base in (self.home.data, self.home.cache, self.home.config):
            self.assertFalse(os.path.exists(os.path.join(base, name)), f"{base}/{name} exists")

    def press_close(self, shell):
        shell.activate()
        self.rig.display.xdotool("key", "--clearmodifiers", "alt+F4")

    def test_sigterm_keeps_what_was_just_written(self):
        self.ends_and_keeps(lambda shell: shell.signal(signal.SIGTERM))

    def test_sigint_keeps_what_was_just_written(self):
        self.ends_and_keeps(lambda shell: shell.signal(signal.SIGINT))

    def test_sighup_keeps_what_was_just_written(self):
        self.ends_and_keeps(lambda shell: shell.signal(signal.SIGHUP))

    def test_web_data_is_on_disk_before_the_program_ends(self):
        # No token call in flight and no pause: the page writes and reports
        # back, and the ending comes at once. When the program's exit is seen,
        # WebKit's processes have ended too, so a session end that then ends
        # the whole group ("group") loses nothing.
        sigterm = lambda shell: shell.signal(signal.SIGTERM)
        endings = [("close", self.press_close, False), ("SIGTERM", sigterm, False),
                   ("SIGINT", lambda shell: shell.signal(signal.SIGINT), False),
                   ("SIGHUP", lambda shell: shell.signal(signal.SIGHUP), False), ("group", sigterm, True)]
        shell, page = self.start()
        for label, end, whole_group in endings * 2:
            value = f"{label}-{time.monotonic_ns()}"
            self.server.evaluate(f"localStorage.setItem('e2e-now', {json.dumps(value)});", href=page)
            end(shell)
            self.assertEqual(shell.wait(20), 0, shell.stderr[-2000:])
            outlived = _running_in_session(shell.process.pid)
            if whole_group:
                _end_session(shell.process.pid)
            shell, page = self.start()
            with self.subTest(label):
                self.assertEqual(outlived, [], "WebKit's processes outlived the program")
                self.assertEqual(self.server.evaluate("return localStorage.getItem('e2e-now')", href=page), value)
        self.assertEqual(shell.close(), 0)

    def test_an_open_alert_is_dismissed_so_the_unload_handlers_keep_their_writes(self):
        # A page waiting on its alert runs nothing else: without the dialog
        # dismissed first, pagehide would not run before the window goes.
        close, sigterm = self.press_close, lambda shell: shell.signal(signal.SIGTERM)

        def two_closes(shell):
            # The window hides at the first: both requests go to it by id.
            window = shell.window()
            self.rig.display.request_close(window)
            self.rig.display.request_close(window)

        ways = [("close", [close]), ("SIGTERM", [sigterm]), ("SIGINT", [lambda shell: shell.signal(signal.SIGINT)]),
                ("SIGHUP", [lambda shell: shell.signal(signal.SIGHUP)]), ("two closes", [two_closes]),
                ("close then SIGTERM", [close, sigterm])]
        shell, page = self.start()
        for number, (label, ends) in enumerate(ways):
            value = f"{label}-{time.monotonic_ns()}"
            self.server.evaluate(f"""
                addEventListener('pagehide', () => localStorage.setItem('e2e-pagehide', {json.dumps(value)}));
                setTimeout(() => {{ navigator.sendBeacon('/e2e-alert-{number}', 'open'); alert('e2e'); }}, 0);""",
                href=page)
            self.server.wait_for_post(f"/e2e-alert-{number}")
            time.sleep(0.3)  # the dialog shows, as a user would leave it open
            for end in ends:
                end(shell)
            self.assertEqual(shell.wait(20), 0, shell.stderr[-2000:])
            shell, page = self.start()
            with self.subTest(label):
                self.assertEqual(self.server.evaluate("return localStorage.getItem('e2e-pagehide')", href=page), value)
        self.assertEqual(shell.close(), 0)

    def test_a_window_closed_the_moment_it_appears_ends_with_status_0(self):
        # WebKit may still be launching a helper then; ending it under a
        # launch in progress used to abort the program.
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                shell = self.rig.start(self.program)
                self.rig.display.request_close(shell.window())
                self.assertEqual(shell.wait(20), 0, shell.stderr[-2000:])

    def test_an_open_picker_is_cancelled_and_the_program_ends(self):
        close_button = lambda shell: self.rig.display.request_close(shell.window())
        for label, end in [("close button", close_button), ("SIGTERM", lambda shell: shell.signal(signal.SIGTERM))]:
            with self.subTest(label):
                shell, page = self.start()
                self.server.evaluate("""
                    localStorage.removeItem('e2e-picked');
                    window.tivax.choose_folder().then(
                      (path) => localStorage.setItem('e2e-picked', JSON.stringify(path)),
                      (error) => localStorage.setItem('e2e-picked', 'failed: ' + error.message));""", href=page)
                harness.wait_until(lambda: self.rig.display.windows("^Choose a folder$", pid=shell.window_pid), 15,
                                   "the folder dialog")
                end(shell)
                self.assertEqual(shell.wait(15), 0, shell.stderr[-2000:])
                shell, page = self.start()
                # The call answered as a cancelled dialog does.
                self.assertEqual(self.server.evaluate("return localStorage.getItem('e2e-picked')", href=page), "null")
                self.assertEqual(shell.close(), 0)

    def test_repeated_end_signals_change_nothing_until_the_end(self):
        shell, _ = self.start()
        signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        sent = 0
        while shell.process.poll() is None:
            try:
                os.kill(shell.pid, signals[sent % len(signals)])
            except ProcessLookupError:
                break
            sent += 1
        self.assertEqual(shell.wait(20), 0, f"after {sent} signals: {shell.stderr[-2000:]}")

    def test_downloads_refused_in_the_same_moment_hold_no_ending_up(self):
        # Of two download links clicked in one go, WebKit never reported the
        # first, which then kept its network process, and so the ending,
        # waiting until the stall limit (status 1).
        shell, page = self.start()
        self.server.evaluate("""
            for (const href of [URL.createObjectURL(new Blob(['written by the page'])), 'data:text/plain,written']) {
              const a = document.createElement('a');
              a.download = 'e2e-download.txt';
              a.href = href;
              document.body.appendChild(a);
              a.click();
              a.remove();
            }""", href=page)
        harness.wait_until(lambda: shell.stderr.count("Refused a download of") == 2, 15,
                           "both refusals on the error stream")
        self.assertIn("Refused a download of blob:", shell.stderr)
        self.server.evaluate("localStorage.setItem('e2e-after-downloads', 'kept');", href=page)
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.stderr[-2000:])
        self.assertEqual([str(path) for path in self.home.root.rglob("e2e-download*")], [])
        shell, page = self.start()
        self.assertEqual(self.server.evaluate("return localStorage.getItem('e2e-after-downloads')", href=page), "kept")
        self.assertEqual(shell.close(), 0)

    def test_a_burst_of_stores_ends_promptly_and_keeps_the_last(self):
        shell, page = self.start()
        self.server.evaluate("""
            for (let n = 0; n < 300; n++) window.tivax.py_set_token({ n });
            await window.tivax.get_user_folder();""", href=page)
        # Stores that a later one replaces are skipped: ending takes about
        # one key derivation, not 300 (a generous bound, no hang).
        self.assertEqual(shell.close(timeout=15), 0, shell.stderr[-2000:])
        shell, page = self.start()
        self.assertEqual(self.server.call("py_get_token", href=page), {"n": 299})
        self.assertEqual(shell.close(), 0)


class BridgeCallsTest(unittest.TestCase):
    """Calls that once stayed pending, or held every other call up."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        site = harness.make_page_folder(cls.rig.home.path("site"), cls.server.origin)
        cls.shell = cls.rig.start(harness.install_copy(harness.BINARY, cls.rig.home, site))
        cls.page = cls.server.wait_for_page()[0]

    def test_calls_settle_after_the_page_rewrites_its_document(self):
        cases = {
            "document.open": "document.open(); document.write('<p>replaced</p>'); document.close();",
            "document.write after load": "document.write('<p>written</p>'); document.close();",
        }
        for label, rewrite in cases.items():
            with self.subTest(label):
                self.assertEqual(self.server.evaluate(
                    rewrite + " return await window.tivax.get_user_folder();", timeout=10, href=self.page),
                    self.rig.home.home)
                # And calls made later, from a new script, too.
                self.assertEqual(self.server.call("py_get_username", timeout=10, href=self.page), "e2e-user")


def _session_processes(session):
    """(pid, name, state, command line) of each process in the program's
    session."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) != session:
                continue
            with open(f"/proc/{entry}/stat") as stat:
                name, rest = stat.read().split("(", 1)[1].rsplit(")", 1)
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read()
        except (OSError, IndexError, ValueError):
            continue
        found.append((int(entry), name, rest.split()[0], command))
    return found


def _running_in_session(session):
    """Names of the processes of the session that still run (zombies have
    ended: they only wait to be reaped)."""
    return [name for _, name, state, _ in _session_processes(session) if state != "Z"]


def _end_session(session):
    """SIGTERM to every process left in the session, as a log-out sends it."""
    try:
        os.killpg(session, signal.SIGTERM)
    except ProcessLookupError:
        pass


def _web_processes(session):
    """Pids of WebKit's web content processes in the program's session."""
    return [pid for pid, name, _, _ in _session_processes(session) if name == "WebKitWebProces"]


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
