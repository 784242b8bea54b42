"""Development: a request of the page reaches a loopback server only over a
connection whose other end is the window's own user's, whatever loopback
name or family it names, and nothing a stranger's server could have
answered is kept. Another local user runs strangers_server.py."""

import http.server
import random
import socket
import subprocess
import threading
import time
import unittest
from pathlib import Path

import harness
from test_window import Rig

PORT = harness.DEV_PORT
LEAVING = "Leaving the development page"


class HostileStranger:
    """strangers_server.py run by another local user, made for the test:
    listen() and close() it; `requests` is every request (and stray bytes)
    that reached it."""

    def __init__(self, cleanup, sandbox):
        stranger = harness.Stranger()
        cleanup(stranger.remove)
        self.uid = stranger.uid
        self._log = Path(sandbox.path("stranger.log"))
        source = (harness.HERE / "strangers_server.py").read_text()
        with open(self._log, "wb") as log:
            self._process = subprocess.Popen(stranger.command(["/usr/bin/python3", "-c", source]), stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=log, cwd="/", start_new_session=True,
                                             text=True)
        cleanup(self.stop)

    def _ask(self, line, answer):
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()
        got = self._process.stdout.readline().strip()
        if got != answer:
            raise harness.HarnessError(f"the stranger answered {got!r} to {line!r}: {self._log.read_text()}")

    def listen(self, host, delay_ms=0, v6only=False):
        self._ask(f"listen {host} {delay_ms}{' v6only' if v6only else ''}", "listening")

    def close(self):
        self._ask("close", "closed")

    @property
    def requests(self):
        return [line for line in self._log.read_text(errors="replace").splitlines()
                if line.startswith(("request ", "bytes "))]

    def stop(self):
        if self._process.poll() is None:
            self._process.kill()
            self._process.wait(timeout=10)
        self._process.stdin.close()
        self._process.stdout.close()


class StoppingPageServer(harness.PageServer):
    """A PageServer whose stop() also ends the connections it keeps alive,
    as a development server that stops does; files under /cached/ may be
    kept for a year."""

    def __init__(self, *args, **kwargs):
        self._open = set()
        self._open_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def _handler_class(self):
        base = super()._handler_class()
        server = self

        class Handler(base):
            def setup(self):
                super().setup()
                with server._open_lock:
                    server._open.add(self.connection)

            def finish(self):
                with server._open_lock:
                    server._open.discard(self.connection)
                super().finish()

            def end_headers(self):
                if self.path.startswith("/cached/"):
                    self.send_header("Cache-Control", "max-age=31536000, immutable")
                    http.server.SimpleHTTPRequestHandler.end_headers(self)
                else:
                    super().end_headers()

        return Handler

    def stop(self):
        # Its connections end first, unanswered, as a server's that stops
        # does (PageServer.stop answers the page's waiting poll).
        with self._open_lock:
            connections = list(self._open)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().stop()
        with self._open_lock:
            connections, self._open = self._open, set()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# What a page of a router does: a lazy chunk, and a poll, every 50 ms.
POLLING = """
    let n = 0;
    setInterval(() => {
      n++;
      import('/chunk.js?' + n).catch(() => {});
      fetch('/cached/next.js').catch(() => {});
    }, 50);"""


def site_with_chunks(rig, app="first"):
    site = Path(harness.make_page_folder(rig.home.path("site")))
    (site / "chunk.js").write_text("export default 'developer';\n")
    (site / "local.js").write_text("export default 'developer';\n")
    (site / "cached").mkdir(exist_ok=True)
    (site / "cached" / "app.js").write_text(f"window.E2E_APP = {app!r};\n")
    return site


@unittest.skipUnless(harness.STRANGER_TOOLS, "needs root, useradd and setpriv to run a server as another user")
class DevelopmentConnectionsTest(unittest.TestCase):

    def start(self, app="first"):
        """The display, a home, the developer's server on 127.0.0.1:5173
        and the stranger, not listening yet."""
        rig = Rig(self.addCleanup, app_mode="dev", port=PORT, hosts=("127.0.0.1",))
        rig.server.stop()
        site = site_with_chunks(rig, app)
        server = self.restart_server(site)
        stranger = HostileStranger(self.addCleanup, rig.home)
        return rig, site, server, stranger

    def restart_server(self, site):
        server = StoppingPageServer(str(site), port=PORT, hosts=("127.0.0.1",))
        self.addCleanup(server.stop)
        return server

    def test_a_stranger_who_takes_the_port_after_the_server_stops_gets_no_request(self):
        rig, site, server, stranger = self.start()
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        page = server.wait_for_page(timeout=20)[0]
        # Each address family a stranger may take 127.0.0.1 with, within
        # 3 to 220 ms of the stop.
        hosts = ("127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "::")
        delays = random.Random(41).choices(range(3, 221), k=20)
        for attempt, delay in enumerate(delays):
            # The attempts build on each other: the first that fails ends the test.
            what = f"attempt {attempt}: a stranger on {hosts[attempt % 4]} {delay} ms after the stop"
            try:
                server.evaluate(POLLING, href=page)
                harness.wait_until(lambda: sum(get.startswith("/chunk.js") for get in server.gets) >= 2, 10,
                                   "the page's chunks")
                server.stop()
                stranger.listen(hosts[attempt % 4], delay)
                harness.wait_until(lambda: shell.stderr.count(LEAVING) == attempt + 1, 10, "the page giving way")
                stranger.close()
                server = self.restart_server(site)
                page = server.wait_for_page(timeout=20)[0]
            except harness.HarnessError as error:
                raise AssertionError(f"{what}: {error}; the program said: {shell.stderr}") from None
            self.assertEqual(stranger.requests, [], what)
        self.assertEqual(server.call("get_user_folder", href=page), rig.home.home)
        self.assertEqual(shell.close(), 0)

    def test_the_next_run_takes_nothing_from_the_cache_of_the_last(self):
        rig, site, server, stranger = self.start(app="first")
        program = harness.install_copy(harness.BINARY, rig.home)
        shell = rig.start(program)
        page = server.wait_for_page(timeout=20)[0]
        self.assertEqual(server.evaluate("await import('/cached/app.js'); return window.E2E_APP", href=page), "first")
        # The stranger answers the page's next requests, if any reach it,
        # with a script kept for a year.
        server.evaluate(POLLING, href=page)
        harness.wait_until(lambda: sum(get.startswith("/chunk.js") for get in server.gets) >= 2, 10, "the page's chunks")
        server.stop()
        stranger.listen("127.0.0.1", 3)
        harness.wait_until(lambda: LEAVING in shell.stderr, 10, f"the page giving way (got {shell.stderr!r})")
        self.assertEqual(shell.close(), 0)
        stranger.close()

        # The developer's next version, with no stranger about.
        (site / "cached" / "app.js").write_text("window.E2E_APP = 'second';\n")
        (site / "cached" / "next.js").write_text("export default 'developer';\n")
        server = self.restart_server(site)
        shell = rig.start(program)
        page = server.wait_for_page(timeout=20)[0]
        self.assertEqual(server.evaluate("""
            await import('/cached/app.js');
            const next = await (await fetch('/cached/next.js')).text();
            return [window.E2E_APP, next, window.E2E_STRANGER || 0];""", href=page),
                         ["second", "export default 'developer';\n", 0])
        self.assertEqual(stranger.requests, [])
        self.assertEqual(shell.close(), 0)

    def test_localhost_subresources_never_reach_a_stranger_on_the_other_family(self):
        rig, _, server, stranger = self.start()
        stranger.listen("::1")
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        page = server.wait_for_page(timeout=20)[0]
        self.assertEqual(page, harness.DEV_PAGE)
        self.assertEqual(server.evaluate(f"""
            const module = await import('http://localhost:{PORT}/local.js');
            const text = await (await fetch('http://localhost:{PORT}/local.js?api')).text();
            const sub = await import('http://sub.localhost:{PORT}/local.js?sub');
            let direct;
            try {{
              await fetch('http://[::1]:{PORT}/local.js?direct');
              direct = 'answered';
            }} catch (error) {{
              direct = 'refused';
            }}
            return [module.default, text, sub.default, direct, window.E2E_STRANGER || 0];""", href=page),
                         ["developer", "export default 'developer';\n", "developer", "refused", 0])
        self.assertIn("/local.js?api", server.gets)
        self.assertIn("/local.js?sub", server.gets)
        self.assertEqual(stranger.requests, [])
        # The stranger on ::1 neither reached the page nor made it give way.
        self.assertEqual(server.call("get_user_folder", href=page), rig.home.home)
        self.assertNotIn(LEAVING, shell.stderr)
        self.assertEqual(shell.close(), 0)

    def test_an_ipv6_only_stranger_does_not_keep_the_window_off_its_own_server(self):
        rig, _, server, stranger = self.start()
        stranger.listen("::", v6only=True)
        shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
        page = server.wait_for_page(timeout=20)[0]
        self.assertEqual(page, harness.DEV_PAGE)
        # Several readings of the socket table later, the page still stands.
        self.assertEqual(server.evaluate(f"""
            await new Promise((done) => setTimeout(done, 500));
            const module = await import('http://localhost:{PORT}/local.js');
            return [module.default, await window.tivax.get_user_folder()];""", href=page),
                         ["developer", rig.home.home])
        self.assertEqual(stranger.requests, [])
        self.assertNotIn(LEAVING, shell.stderr)
        self.assertNotIn("no server of this user", shell.stderr)
        self.assertEqual(shell.close(), 0)


if __name__ == "__main__":
    harness.main()
