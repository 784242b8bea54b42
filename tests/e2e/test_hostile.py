"""What a hostile page, or a hostile frame of another origin, may no longer do
to the real WebKitGTK window: write files, leave the app, storm the browser,
break the bridge or hang the window through its page folder."""

import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
from pathlib import Path

import harness
from test_window import REFUSED, Rig, opened

CALL = '{"name": "get_user_folder", "args": []}'
# An element over the whole page, for a click where the user would click.
COVER = "position:fixed;inset:0;width:100%;height:100%;border:0;margin:0;background:#eee"


class HostilePageTest(unittest.TestCase):
    """Production: the app's page, with frames of another origin."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        cls.home = cls.rig.home
        cls.program = cls.rig.install_production()
        cls.htmlui = Path(cls.program).parent / "htmlui"
        cls.shell = cls.rig.start(cls.program)
        cls.page = cls.server.wait_for_page()[0]

    def tearDown(self):
        self.server.evaluate("document.querySelectorAll('iframe, #e2e-target').forEach((e) => e.remove());",
                             href=self.page)

    def click(self):
        self.shell.activate()
        self.rig.display.xdotool("mousemove", "--window", self.shell.window(), "600", "450", "click", "1")

    def add_frame(self, src=None, cover=False):
        """A frame of another origin (or `src`); its href once it is up."""
        src = src or self.server.url(f"/index.html?frame{len(self.server.pages)}")
        seen = len(self.server.pages)
        self.server.evaluate(f"""
            const frame = document.createElement('iframe');
            frame.src = {json.dumps(src)};
            {"frame.style = " + json.dumps(COVER) + ";" if cover else ""}
            document.body.appendChild(frame);""", href=self.page)
        return self.server.wait_for_page(count=seen + 1)[-1]

    def frame_cover(self, href, on_click):
        """Makes the frame at `href` run `on_click` when the user clicks it."""
        self.server.evaluate(f"""
            document.documentElement.style.height = '100%';
            document.body.style = 'height:100%;margin:0';
            document.body.onclick = () => {{ {on_click} }};""", href=href)

    def test_nothing_is_downloaded(self):
        save = ("const a = document.createElement('a'); a.download = {name}; a.href = {href};"
                " document.body.appendChild(a); a.click(); a.remove();")
        blob = "URL.createObjectURL(new Blob(['written by the page']))"
        frame = self.add_frame()
        cases = [
            ("a blob from the page", self.page, save.format(name="'e2e-download-blob.txt'", href=blob)),
            ("a data: URL from the page", self.page,
             save.format(name="'e2e-download-data.txt'", href="'data:text/plain,written'")),
            ("a link the user clicks in the app's page", self.page,
             "const a = document.createElement('a'); a.id = 'e2e-target'; a.textContent = 'save';"
             " a.download = 'e2e-download-clicked.txt'; a.href = 'data:text/plain,clicked';"
             f" a.style = {json.dumps(COVER)}; document.body.appendChild(a);"),
            ("a blob from a frame of another origin", frame, save.format(name="'e2e-download-frame.txt'", href=blob)),
            ("the frame's own file", frame, save.format(name="'e2e-download-own.html'", href="'/index.html'")),
        ]
        # Refusals are said a few a minute (RefusalLines): the cases after
        # the third are refused without a line.
        for number, (label, href, script) in enumerate(cases):
            with self.subTest(label):
                refused = self.shell.stderr.count("Refused a download of")
                self.server.evaluate(script, href=href)
                if "e2e-target" in script:
                    self.click()
                if number < 3:
                    harness.wait_until(lambda: self.shell.stderr.count("Refused a download of") > refused, 15,
                                       f"the refusal on the error stream (got {self.shell.stderr[-2000:]!r})")
        time.sleep(1)
        self.assertEqual(self.shell.stderr.count("Refused a download of"), 3, self.shell.stderr[-3000:])
        self.assertEqual([str(path) for path in self.home.root.rglob("e2e-download-*")], [])
        self.assertIn("Refused a download of data:text/plain,written: the page may not save files", self.shell.stderr)
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def test_the_top_frame_shows_only_the_app(self):
        cases = [
            ("about:blank from the page", "setTimeout(() => { location = 'about:blank'; }, 0);", False),
            ("about:srcdoc from a frame of another origin after a click", "top.location = 'about:srcdoc';", True),
        ]
        for label, script, from_frame in cases:
            with self.subTest(label):
                if from_frame:
                    self.frame_cover(self.add_frame(cover=True), script)
                    seen = len(self.server.pages)
                    self.click()
                else:
                    seen = len(self.server.pages)
                    self.server.evaluate(script, href=self.page)
                # The app's page comes back, and its bridge works.
                self.assertEqual(self.server.wait_for_page(count=seen + 1)[-1], self.page)
                self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)
        self.assertIn("The page left the app for about:blank; showing the app's page again", self.shell.stderr)
        self.assertIn("The page left the app for about:srcdoc", self.shell.stderr)

        # A file of the app's own that is not a page, from a frame of another
        # origin without any click: the app's page stays as it is.
        self.server.evaluate("window.E2E_SAME_DOCUMENT = true;", href=self.page)
        frame = self.add_frame()
        self.server.evaluate("top.location = 'tivax://app/assets/index-x.js';", href=frame)
        line = "Not showing tivax://app/assets/index-x.js in the window: it is a file of the app, not a page"
        harness.wait_until(lambda: line in self.shell.stderr, 10, "the refusal on the error stream")
        self.assertEqual(self.server.evaluate("return [location.href, window.E2E_SAME_DOCUMENT]", href=self.page),
                         [self.page, True])

    def test_the_browser_is_not_stormed(self):
        before = opened(self.rig.browser_log)
        # One click calling window.open a thousand times: one launch.
        storm = self.server.url("/index.html?storm")
        self.server.evaluate(
            "const b = document.createElement('button'); b.id = 'e2e-target'; b.textContent = 'go';"
            f" b.onclick = () => {{ for (let n = 0; n < 1000; n++) window.open({json.dumps(storm)}); }};"
            f" b.style = {json.dumps(COVER)}; document.body.appendChild(b);", href=self.page)
        self.click()
        harness.wait_until(lambda: opened(self.rig.browser_log) != before, 10, "the stand-in browser")
        time.sleep(2)
        self.assertEqual(opened(self.rig.browser_log), before + [storm])

        # The page's own timer, without any gesture: none.
        timer = self.server.url("/index.html?timer")
        self.server.evaluate("setTimeout(() => { const t = setInterval(() => { location = "
                             f"{json.dumps(timer)}; }}, 5); setTimeout(() => clearInterval(t), 3000); }}, 300);",
                             href=self.page)
        harness.wait_until(lambda: "in the browser: no click or key press of the user asked for it"
                           in self.shell.stderr, 15, "the refusal on the error stream")
        time.sleep(4)
        self.assertEqual(opened(self.rig.browser_log), before + [storm])

        # A frame of another origin, after one click, many addresses: a few.
        errors = len(self.shell.stderr)
        frame = self.add_frame(cover=True)
        framed = self.server.url("/index.html?framed")
        self.frame_cover(frame, f"let n = 0; const t = setInterval(() => {{ top.location = {json.dumps(framed)}"
                                " + '&' + n++; }, 5); setTimeout(() => clearInterval(t), 3000);")
        self.click()
        time.sleep(5)
        launched = opened(self.rig.browser_log)[len(before) + 1:]
        self.assertLessEqual(len(launched), 4, launched)
        # Hundreds of refusals, a few lines of each kind.
        refusals = self.shell.stderr[errors:].count("Not opening ")
        self.assertLessEqual(refusals, 3 * 3, self.shell.stderr[errors:][-3000:])
        self.assertEqual(self.server.evaluate("return location.href", href=self.page), self.page)

    def test_calls_settle_however_often_the_page_rewrites_its_document(self):
        self.assertEqual(self.server.evaluate("""
            for (let n = 0; n < 30; n++) { document.open(); document.write('<p>' + n + '</p>'); document.close(); }
            return await window.tivax.get_user_folder();""", href=self.page), self.home.home)
        self.assertEqual(self.server.call("py_getdefaultdir", href=self.page), self.home.home)

    def test_a_key_dies_with_its_document(self):
        # Page code can read its document's key off the handler's prototype.
        key = self.server.evaluate("""
            const prototype = Object.getPrototypeOf(window.webkit.messageHandlers.tivax);
            const post = prototype.postMessage;
            let seen = null;
            prototype.postMessage = function (message) { seen = message; return post.call(this, message); };
            try { await window.tivax.get_user_folder(); } finally { prototype.postMessage = post; }
            return seen.slice(0, seen.indexOf('\\n'));""", href=self.page)
        moved = self.server.navigate("tivax://app/index.html?moved", href=self.page)
        try:
            outcome = self.server.evaluate(f"""
                try {{ return await window.webkit.messageHandlers.tivax.postMessage({json.dumps(key + chr(10) + CALL)}); }}
                catch (error) {{ return 'refused: ' + error.message; }}""", href=moved)
            self.assertIn(REFUSED, outcome)
            self.assertEqual(self.server.call("get_user_folder", href=moved), self.home.home)
        finally:
            self.server.navigate(self.page, href=moved)

    def test_frames_get_no_bridge_and_oversized_messages_are_refused_first(self):
        for label, src in {"another origin": None, "the app's origin": "tivax://app/index.html?frame"}.items():
            with self.subTest(label):
                frame = self.add_frame(src)
                self.assertEqual(self.server.evaluate("""
                    const handler = window.webkit.messageHandlers.tivax;
                    const outcome = [typeof window.tivax];
                    for (const message of ['x'.repeat(6 << 20), '\\n' + 'x'.repeat(64 << 10)]) {
                      try { await handler.postMessage(message); outcome.push('answered'); }
                      catch (error) { outcome.push(error.message); }
                    }
                    return outcome;""", href=frame),
                    ["undefined", "The call is too large: at most 4 MiB",
                     "The Tivax bridge only answers calls made through window.tivax of a page it knows"])
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

    def test_page_files_never_hang_the_window(self):
        # A FIFO swapped in and out under a page file's name, while the page
        # asks for it again and again: it is never opened as a file.
        regular, fifo, served = self.htmlui / "swap.regular", self.htmlui / "swap.fifo", self.htmlui / "swap.js"
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                regular.write_text("window.E2E_SWAPPED = 1;")
                os.replace(regular, served)
                if not fifo.exists():
                    os.mkfifo(fifo)
                os.replace(fifo, served)

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            statuses = self.server.evaluate("""
                const statuses = new Set();
                for (let n = 0; n < 300; n++) statuses.add((await fetch('/swap.js?' + n)).status);
                return [...statuses].sort();""", timeout=60, href=self.page)
        finally:
            stop.set()
            swapper.join()
        self.assertTrue(set(statuses) <= {200, 404}, statuses)
        self.assertEqual(self.server.call("get_user_folder", href=self.page), self.home.home)

        # A large file is served whole, as a stream of its length.
        big = self.htmlui / "big.bin"
        with open(big, "wb") as out:
            out.truncate(300 << 20)
        try:
            self.assertEqual(self.server.evaluate("""
                const response = await fetch('/big.bin');
                const reader = response.body.getReader();
                let length = 0, nonzero = 0;
                for (;;) {
                  const { done, value } = await reader.read();
                  if (done) break;
                  length += value.length;
                  if (value.some((byte) => byte !== 0)) nonzero++;
                }
                return [response.status, length, nonzero];""", timeout=120, href=self.page), [200, 300 << 20, 0])
        finally:
            big.unlink()



class RefusalFloodTest(unittest.TestCase):
    """A frame of another origin, without any gesture, refusing-loops every
    kind of refusal: a few lines of each reach the error stream, however
    many refusals. A window of its own, so that no other test has used the
    minute's lines."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        cls.shell = cls.rig.start(cls.rig.install_production())
        cls.page = cls.server.wait_for_page()[0]

    def test_every_kind_of_refusal_is_bounded(self):
        seen = len(self.server.pages)
        self.server.evaluate(f"""
            const frame = document.createElement('iframe');
            frame.src = {json.dumps(self.server.url("/index.html?flood"))};
            document.body.appendChild(frame);""", href=self.page)
        frame = self.server.wait_for_page(count=seen + 1)[-1]
        rounds = self.server.evaluate(f"""
            let n = 0;
            const loop = setInterval(() => {{
              n++;
              top.location = 'tivax://app/assets/data-x.json?' + n;
              const a = document.createElement('a');
              a.download = 'e2e-flood-' + n + '.txt';
              a.href = URL.createObjectURL(new Blob([String(n)]));
              document.body.appendChild(a); a.click(); a.remove();
            }}, 5);
            await new Promise((resolve) => setTimeout(resolve, 3000));
            clearInterval(loop);
            return n;""", href=frame)
        self.assertGreater(rounds, 30)
        time.sleep(1)  # what the last rounds asked for is refused by now
        # Three of each kind in the window's first minute.
        said = self.shell.stderr
        for start in ("Not showing tivax://app/assets/data-x.json", "Refused a download of blob:"):
            with self.subTest(start):
                self.assertEqual(said.count(start), 3, said[-3000:])
        self.assertEqual([str(path) for path in self.rig.home.root.rglob("e2e-flood-*")], [])
        self.assertEqual(self.server.evaluate("return location.href", href=self.page), self.page)


class StrangersServer:
    """An HTTP server on `host`:5173 run by another local user, made for the
    test and removed afterwards; `requests` is what reached it."""

    def __init__(self, cleanup, sandbox, host):
        stranger = harness.Stranger()
        cleanup(stranger.remove)
        self.uid = stranger.uid
        folder = Path(sandbox.path(f"stranger-{self.uid}"))
        folder.mkdir()
        (folder / "index.html").write_text("<p>a stranger's page</p>")
        folder.chmod(0o755)
        self._log = Path(sandbox.path("stranger.log"))
        with open(self._log, "wb") as log:
            self._process = subprocess.Popen(
                stranger.command(["/usr/bin/python3", "-m", "http.server", "--bind", host, "--directory", str(folder),
                                  str(harness.DEV_PORT)]),
                stdout=log, stderr=subprocess.STDOUT, cwd="/", start_new_session=True)
        cleanup(self.stop)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        harness.wait_until(lambda: self._accepts(family, host), 10, f"the stranger's server on {host}")

    @staticmethod
    def _accepts(family, host):
        with socket.socket(family) as probe:
            return probe.connect_ex((host, harness.DEV_PORT)) == 0

    @property
    def requests(self):
        return [line for line in self._log.read_text(errors="replace").splitlines() if '"GET ' in line]

    def stop(self):
        if self._process.poll() is None:
            os.killpg(self._process.pid, signal.SIGTERM)
            self._process.wait(timeout=10)


@unittest.skipUnless(harness.STRANGER_TOOLS, "needs root, useradd and setpriv to run a server as another user")
class DevelopmentServerOfAnotherUserTest(unittest.TestCase):
    """Another local user's server on a loopback address gets neither the
    development page nor the bridge."""

    def test_only_a_server_of_the_same_user_gets_the_page(self):
        # The stranger holds 127.0.0.1; nothing else listens yet.
        rig = Rig(self.addCleanup, app_mode="dev")
        stranger = StrangersServer(self.addCleanup, rig.home, "127.0.0.1")
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        why = (f"no server of this user listens on port 5173 (the server listening on 127.0.0.1:5173 belongs to"
               f" another user (uid {stranger.uid}); nothing listens on [::1]:5173)")
        harness.wait_until(lambda: why in shell.stderr, 15, f"the reason on the error stream (got {shell.stderr!r})")
        # Ours on ::1, which the window then takes.
        ours = harness.PageServer(harness.make_page_folder(rig.home.path("site")), port=harness.DEV_PORT,
                                  hosts=("::1",))
        self.addCleanup(ours.stop)
        self.assertEqual(ours.wait_for_page(timeout=20)[0], f"http://[::1]:{harness.DEV_PORT}/")
        self.assertEqual(ours.call("py_getdefaultdir"), rig.home.home)
        self.assertEqual(stranger.requests, [])
        self.assertEqual(shell.stderr.count("no server of this user listens"), 1, shell.stderr)
        self.assertEqual(shell.close(), 0)

    def test_a_strangers_server_on_the_other_loopback_address_loses(self):
        # Ours on 127.0.0.1, the stranger's on ::1, which localhost tries first.
        rig = Rig(self.addCleanup, app_mode="dev", port=harness.DEV_PORT, hosts=("127.0.0.1",))
        rig.server.folder = harness.make_page_folder(rig.home.path("site"))
        stranger = StrangersServer(self.addCleanup, rig.home, "::1")
        rig.start(harness.install_copy(harness.BINARY, rig.home))
        self.assertEqual(rig.server.wait_for_page(timeout=20)[0], harness.DEV_PAGE)
        page = rig.server.pages[0]
        # Nor can the page send the top frame there.
        rig.server.evaluate(f"setTimeout(() => {{ location = 'http://[::1]:{harness.DEV_PORT}/index.html'; }}, 0);",
                            href=page)
        time.sleep(3)
        self.assertEqual(rig.server.evaluate("return location.href", href=page), page)
        self.assertEqual(stranger.requests, [])

    def test_a_page_whose_server_stopped_gives_way_before_a_stranger_takes_the_port(self):
        rig = Rig(self.addCleanup, app_mode="dev", port=harness.DEV_PORT, hosts=("127.0.0.1",))
        site = harness.make_page_folder(rig.home.path("site"))
        rig.server.folder = site
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        page = rig.server.wait_for_page(timeout=20)[0]
        self.assertEqual(page, harness.DEV_PAGE)
        # The page polls its server again a quarter of a second after each
        # failed request, so it would reach whoever listens there next.
        rig.server.stop()
        line = (f"Leaving the development page {page}: nothing listens on 127.0.0.1:{harness.DEV_PORT};"
                " showing the waiting page until a server of this user answers again")
        harness.wait_until(lambda: line in shell.stderr, 10, f"the page giving way (got {shell.stderr!r})")
        stranger = StrangersServer(self.addCleanup, rig.home, "127.0.0.1")
        time.sleep(3)  # the waiting page tries every second
        self.assertEqual(stranger.requests, [])
        self.assertEqual(shell.stderr.count("Leaving the development page"), 1, shell.stderr)
        # Ours again: the page comes back there.
        stranger.stop()
        ours = harness.PageServer(site, port=harness.DEV_PORT, hosts=("127.0.0.1",))
        self.addCleanup(ours.stop)
        self.assertEqual(ours.wait_for_page(timeout=20)[0], page)
        self.assertEqual(ours.call("py_getdefaultdir"), rig.home.home)
        self.assertEqual(shell.close(), 0)


if __name__ == "__main__":
    harness.main()
