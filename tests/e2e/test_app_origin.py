"""A single-page app in the real window: its routes, the app origin's
headers, links away while their host cannot be reached, and the
development reload while the server is down."""

import json
import os
import signal
import socket
import subprocess
import time
import unittest
from pathlib import Path

import harness
from test_window import Rig, _web_processes, opened

# A module whose one export, answer(), returns 42.
ANSWER_WASM = bytes.fromhex("0061736d01000000"  # magic, version 1
                            "0105016000017f"  # type: () -> i32
                            "03020100"  # one function of that type
                            "070a0106616e737765720000"  # export "answer"
                            "0a06010400412a0b")  # body: i32.const 42


def closed_port():
    """A loopback port nothing listens on: connecting is refused at once."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ProductionAppTest(unittest.TestCase):
    """Production: the page at tivax://app, moved about by its router."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.addClassCleanup)
        cls.server = cls.rig.server
        # The foreign server's pages must not be asked for.
        program = cls.rig.install_production()
        with open(os.path.join(os.path.dirname(program), "htmlui", "answer.wasm"), "wb") as out:
            out.write(ANSWER_WASM)
        cls.shell = cls.rig.start(program)
        cls.server.wait_for_page()

    @property
    def page(self):
        """The page that came up last: the route test moves it."""
        return self.server.pages[-1]

    def test_first_screen_is_the_origin_root(self):
        self.assertEqual(self.server.pages[0], "tivax://app/")

    def test_answers_carry_their_headers_and_wasm_streams(self):
        answers = self.server.evaluate("""
            const answers = {};
            for (const path of ['/assets/index-x.js', '/assets/data-x.json', '/answer.wasm', '/assets/missing.js']) {
              const response = await fetch(path);
              const body = await response.arrayBuffer();
              answers[path] = [response.status, body.byteLength, ...['content-type', 'content-length',
                'x-content-type-options', 'cache-control'].map((name) => response.headers.get(name))];
            }
            const { instance } = await WebAssembly.instantiateStreaming(fetch('/answer.wasm'));
            answers.wasm = instance.exports.answer();
            return answers;""", href=self.page)
        script = os.path.getsize(os.path.join(harness.PAGES, "assets", "index-x.js"))
        data = os.path.getsize(os.path.join(harness.PAGES, "assets", "data-x.json"))
        self.assertEqual(answers, {
            "/assets/index-x.js": [200, script, "text/javascript; charset=utf-8", str(script), "nosniff", "no-cache"],
            "/assets/data-x.json": [200, data, "application/json", str(data), "nosniff", "no-cache"],
            "/answer.wasm": [200, len(ANSWER_WASM), "application/wasm", str(len(ANSWER_WASM)), "nosniff", "no-cache"],
            "/assets/missing.js": [404, 0, "text/plain; charset=utf-8", "0", "nosniff", "no-cache"],
            "wasm": 42,
        })

    def test_a_route_survives_reloads_and_a_killed_web_process(self):
        page = self.page
        reloads = [
            ("location.reload()", "history.pushState({}, '', '/settings'); location.reload();", "tivax://app/settings"),
            ("location.href", "location.href = '/backups/2026/restore';", "tivax://app/backups/2026/restore"),
            # Routes named by dates, versions and file names.
            ("a dot in the route", "history.pushState({}, '', '/restore/2026.12.17'); location.reload();",
             "tivax://app/restore/2026.12.17"),
            ("a file name as the route", "location.href = '/restore/photo.jpg';", "tivax://app/restore/photo.jpg"),
            ("a missing file", "location.href = '/assets/missing.js';", "tivax://app/assets/missing.js"),
        ]
        for label, script, href in reloads:
            with self.subTest(label):
                loads = len(self.server.pages)
                self.server.submit(f"setTimeout(() => {{ {script} }}, 0);", href=page).result()
                page = self.server.wait_for_page(count=loads + 1)[-1]
                self.assertEqual(page, href)
                self.assertEqual(self.server.call("py_getdefaultdir", href=page), self.rig.home.home)
        with self.subTest("killed web process"):
            loads = len(self.server.pages)
            for pid in harness.wait_until(lambda: _web_processes(self.shell.process.pid), 10, "a web process"):
                os.kill(pid, signal.SIGKILL)
            self.assertEqual(self.server.wait_for_page(count=loads + 1)[-1], page)
            self.assertEqual(self.server.call("py_getdefaultdir", href=page), self.rig.home.home)
        with self.subTest("a file of the app that is not a page"):
            self.server.evaluate("window.E2E_SAME_DOCUMENT = true;"
                                 " setTimeout(() => { location.href = '/assets/data-x.json'; }, 0);", href=page)
            line = "Not showing tivax://app/assets/data-x.json in the window: it is a file of the app, not a page"
            harness.wait_until(lambda: line in self.shell.stderr, 10, "the refusal on the error stream")
            time.sleep(1)
            self.assertEqual(self.shell.stderr.count("tivax://app/assets/data-x.json"), 1, self.shell.stderr)
            self.assertEqual(self.server.evaluate("return [location.href, window.E2E_SAME_DOCUMENT]", href=page),
                             [page, True])

    def test_no_service_worker_is_registered_at_the_app_origin(self):
        message = self.server.evaluate("""
            try { await navigator.serviceWorker.register('/assets/index-x.js'); return 'registered'; }
            catch (error) { return error.name; }""", href=self.page)
        self.assertEqual(message, "TypeError")

    def test_leaving_for_a_host_that_cannot_be_reached_keeps_the_page(self):
        unreachable = f"http://127.0.0.1:{closed_port()}"
        foreign_form = self.server.url("/e2e-form")
        foreign_get = self.server.url("/e2e-get-form")
        cover = "position:fixed;inset:0;display:block;background:#eee"
        cases = [
            ("link", f"""const a = document.createElement('a'); a.href = '{unreachable}/link';
                        a.style = '{cover}'; a.textContent = 'go'; document.body.appendChild(a);""",
             True, f"{unreachable}/link"),
            # No user's gesture: the page stays, and the browser is not started.
            ("script", f"setTimeout(() => {{ location.href = '{unreachable}/script'; }}, 0);", False, None),
            # The body must not be sent by the window; the address goes to the browser.
            ("form POST", f"""const form = document.createElement('form'); form.method = 'post';
                             form.action = '{foreign_form}'; form.innerHTML = '<input name=secret value=e2e-body>'
                             + '<button style="{cover}">send</button>'; document.body.appendChild(form);""",
             True, foreign_form),
            # form.submit() fires no submit event: without a gesture nothing is
            # asked of that host at all, and the browser is not started.
            ("script form POST", f"""const form = document.createElement('form'); form.method = 'post';
                             form.action = '{foreign_form}'; form.innerHTML = '<input name=secret value=e2e-body>';
                             document.body.appendChild(form); setTimeout(() => form.submit(), 0);""",
             False, None),
            ("script form GET", f"""const form = document.createElement('form');
                             form.action = '{foreign_get}'; form.innerHTML = '<input name=secret value=e2e-query>';
                             document.body.appendChild(form); setTimeout(() => form.submit(), 0);""",
             False, None),
            ("link to a host that answers", f"""const a = document.createElement('a');
                        a.href = '{self.server.url("/e2e-link")}'; a.style = '{cover}'; a.textContent = 'go';
                        document.body.appendChild(a);""", True, self.server.url("/e2e-link")),
        ]
        page, errors = self.page, len(self.shell.stderr)
        self.server.evaluate("window.E2E_SAME_DOCUMENT = true;", href=page)
        for label, script, click, browsed in cases:
            with self.subTest(label):
                before = opened(self.rig.browser_log)
                self.server.evaluate(script, href=page)
                if click:
                    self.shell.activate()
                    self.rig.display.xdotool("mousemove", "--window", self.shell.window(), "600", "450", "click", "1")
                if browsed is None:
                    refused = {"script": f"Not opening {unreachable}/script",
                               "script form POST": f"Not opening {foreign_form}",
                               "script form GET": f"Not opening {foreign_get} (query and fragment left out)"}[label]
                    harness.wait_until(lambda: refused in self.shell.stderr[errors:], 15, "the refusal on the error stream")
                else:
                    harness.wait_until(lambda: opened(self.rig.browser_log) != before, 15, "the stand-in browser")
                time.sleep(1)
                self.assertEqual(opened(self.rig.browser_log), before + ([browsed] if browsed else []))
                self.assertEqual(self.server.evaluate(
                    "document.querySelectorAll('a, form').forEach((node) => node.remove());"
                    " return [location.href, window.E2E_SAME_DOCUMENT];", href=page), [page, True])
        self.assertEqual(self.server.posts, [])
        self.assertNotIn("/e2e-link", self.server.gets)
        self.assertFalse([path for path in self.server.gets if path.startswith("/e2e-get-form")], self.server.gets)
        # A frame that cannot load its foreign page is no reason to open anything.
        before = opened(self.rig.browser_log)
        self.server.evaluate(f"""const frame = document.createElement('iframe'); frame.src = '{unreachable}/frame';
                                document.body.appendChild(frame);
                                await new Promise((resolve) => setTimeout(resolve, 2000)); frame.remove();""",
                             href=page)
        self.assertEqual(opened(self.rig.browser_log), before)
        self.assertNotIn("Cannot load the page", self.shell.stderr[errors:])


class PreviewPageFolderTest(unittest.TestCase):
    """The installed preview shows a page developer's build, given at run
    time; a folder that holds no page is refused before any window opens."""

    def test_the_page_folder_comes_from_the_argument_or_the_variable(self):
        rig = Rig(self.addCleanup)
        build = harness.make_page_folder(rig.home.path("client", "dist"), rig.server.origin)
        program = harness.install_copy(harness.BINARY, rig.home)  # the shipped page beside it
        for label, args, env in [("--page-dir", ["--page-dir", build], {}),
                                 ("the variable", [], {"TIVAX_PREVIEW_PAGE_DIR": build})]:
            with self.subTest(label):
                seen = len(rig.server.pages)
                rig.env.update(env)
                shell = rig.start(program, args)
                page = rig.server.wait_for_page(count=seen + 1)[-1]
                self.assertEqual(page, "tivax://app/")
                self.assertEqual(rig.server.call("py_getdefaultdir", href=page), rig.home.home)
                self.assertEqual(shell.close(), 0, shell.stderr)
                for name in env:
                    del rig.env[name]

        empty = rig.home.path("client", "empty")
        os.makedirs(empty)
        shell = harness.Shell(program, rig.display, rig.home, env=rig.env, args=["--page-dir", empty])
        self.assertEqual(shell.wait(), 1)
        self.assertEqual(shell.stderr, f"The page folder {empty} has no index.html at its top: give the folder the"
                                       " page's build writes (for Vite: dist, after npm run build)\n")
        self.assertEqual(rig.display.windows(harness.Shell.TITLE), [])


    def test_a_folder_the_page_server_would_refuse_is_refused_at_start(self):
        # index.html a link to a file outside the folder: the server would
        # answer 404, so the start refuses it with one line.
        rig = Rig(self.addCleanup)
        program = harness.install_copy(harness.BINARY, rig.home)
        outside = Path(harness.make_page_folder(rig.home.path("elsewhere"), rig.server.origin))
        linked = Path(rig.home.path("client", "linked"))
        linked.mkdir(parents=True)
        (linked / "index.html").symlink_to(outside / "index.html")
        shell = harness.Shell(program, rig.display, rig.home, env=rig.env, args=["--page-dir", str(linked)])
        self.assertEqual(shell.wait(), 1)
        self.assertEqual(shell.stderr, f"The page folder {linked} holds index.html as a link to a file outside it, which"
                                       " the window does not serve: give the folder that holds the page's files"
                                       " themselves\n")
        self.assertEqual(rig.display.windows(harness.Shell.TITLE), [])

    def test_a_project_folder_says_in_the_window_that_it_needs_a_build(self):
        rig = Rig(self.addCleanup)
        program = harness.install_copy(harness.BINARY, rig.home)
        project = Path(harness.make_page_folder(rig.home.path("client"), rig.server.origin))
        (project / "package.json").write_text('{"scripts": {"build": "vite build"}}')
        # The page's own scripts would come up and ask the server for work.
        (project / "index.html").write_text('<!doctype html><div id="app"></div>'
                                            '<script type="module" src="/src/main.tsx"></script>'
                                            '<script src="server.js"></script><script src="control.js"></script>')
        shell = rig.start(program, ["--page-dir", str(project)])
        self.assertEqual(shell.stderr.count("\n"), 1, shell.stderr)
        self.assertIn(f"The page folder {project} holds the page's sources, not a build: its index.html loads"
                      f" /src/main.tsx, which runs only once the page is built. Build it (for Vite: npm install, then"
                      f" npm run build in that folder) and give --page-dir the folder the build writes"
                      f" ({project}/dist)", shell.stderr)
        # The notice is drawn where the page would stay blank: dark text on white.
        shot = Path(rig.home.path("notice.png"))
        harness.wait_until(lambda: _dark_share(rig.display, shell.window(), shot) > 0.001, 30, "the notice drawn")
        self.assertEqual(rig.server.pages, [], "the folder's own page ran")
        self.assertEqual(shell.close(), 0, shell.stderr)


def _dark_share(display, window, path):
    """The share of the window's pixels that are dark."""
    display.run(["import", "-window", window, str(path)])
    mean = subprocess.run(["convert", str(path), "-colorspace", "gray", "-threshold", "50%", "-format", "%[fx:mean]",
                           "info:"], capture_output=True, text=True, check=True).stdout
    return 1 - float(mean)


class DevelopmentReloadTest(unittest.TestCase):
    """The development server stopped: the waiting page at once, F5 changes
    nothing, and the page again once the server is back."""

    def test_reload_waits_for_the_server_to_come_back(self):
        rig = Rig(self.addCleanup, app_mode="dev", port=harness.DEV_PORT)
        site = harness.make_page_folder(rig.home.path("site"))
        rig.server.folder = site
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        page = rig.server.wait_for_page()[0]
        self.assertEqual(page, harness.DEV_PAGE)
        rig.server.stop()
        # The page gives way as soon as its server stops listening.
        line = (f"Leaving the development page {harness.DEV_PAGE}: nothing listens on 127.0.0.1:{harness.DEV_PORT};"
                " showing the waiting page until a server of this user answers again")
        harness.wait_until(lambda: line in shell.stderr, 15, "the page giving way on the error stream")
        shell.activate()
        rig.display.xdotool("key", "--clearmodifiers", "F5")
        time.sleep(3)  # several tries while the server is down
        self.assertEqual(shell.stderr.count("Leaving the development page"), 1, shell.stderr)
        self.assertNotIn("Cannot load the page", shell.stderr)
        server = harness.PageServer(site, port=harness.DEV_PORT)
        self.addCleanup(server.stop)
        # Back at either loopback address of the same server: the window
        # picks anew, at each load, one that only its own user listens on.
        came_back = server.wait_for_page(timeout=20)[0]
        self.assertIn(came_back, (page, page.replace("127.0.0.1", "[::1]")))
        self.assertEqual(server.call("py_getdefaultdir"), rig.home.home)
        self.assertEqual(shell.close(), 0)


class DevelopmentServiceWorkerTest(unittest.TestCase):
    """A development page that registered a service worker: the window's
    close ends the program at once, and what the page stored just before,
    and as it was hidden and unloaded, is there at the next start."""

    def test_closing_ends_the_worker_and_keeps_local_storage(self):
        rig = Rig(self.addCleanup, app_mode="dev", port=harness.DEV_PORT)
        rig.server.folder = harness.make_page_folder(rig.home.path("site"))
        program = harness.install_copy(harness.BINARY, rig.home)
        shell = rig.start(program)
        page = rig.server.wait_for_page()[0]
        self.assertEqual(rig.server.evaluate("""
            await navigator.serviceWorker.register('/sw.js');
            const worker = (await navigator.serviceWorker.ready).active;
            while (worker.state !== 'activated') {
              await new Promise((resolve) => worker.addEventListener('statechange', resolve, { once: true }));
            }
            document.addEventListener('visibilitychange',
                                      () => localStorage.setItem('e2e-visibility', document.visibilityState));
            addEventListener('pagehide', () => localStorage.setItem('e2e-pagehide', 'written as the page went'));
            localStorage.setItem('e2e-kept', 'written just before the close');
            return worker.state;""", href=page), "activated")
        self.assertEqual(shell.close(), 0, shell.stderr)
        self.assertNotIn("could not finish", shell.stderr)

        again = rig.start(program)
        page = rig.server.wait_for_page(count=2)[-1]
        self.assertEqual(rig.server.evaluate(
            "return ['e2e-kept', 'e2e-visibility', 'e2e-pagehide'].map((key) => localStorage.getItem(key))", href=page),
            ["written just before the close", "hidden", "written as the page went"])
        self.assertEqual(again.close(), 0, again.stderr)


if __name__ == "__main__":
    harness.main()
