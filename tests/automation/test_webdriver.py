"""Page tests through WebDriver against the automation build's window.

    python3 test_webdriver.py <automation build's tivax-preview> [unittest arguments]

Each case starts WebKitWebDriver on a loopback port of its own and drives
the window with Selenium (python3-selenium) as a page developer's test
does: the session's capabilities name the program and its arguments in
`webkitgtk:browserOptions`; the driver starts the program itself. The
program runs under a wrapper that records its exit status, on an Xvfb of
the case's own, with a temporary HOME and TMPDIR, and a stand-in xdg-open
that records whether it ran."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402
import page_test  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import SessionNotCreatedException, WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.webkitgtk.options import Options  # noqa: E402

PAGE = HERE / "page"
APP = "tivax://app/"
DRIVER = "WebKitWebDriver"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def options(binary, *args, page=PAGE):
    """The capabilities a page's test gives: the program, --automation (the
    driver adds none itself), and the page's build folder."""
    chosen = Options()
    chosen.binary_location = str(binary)
    for argument in ("--automation", "--page-dir", str(page), *args):
        chosen.add_argument(argument)
    chosen.set_capability("browserName", "tivax-preview")
    return chosen


class Run:
    """WebKitWebDriver with a display, a sandbox and a wrapper around the
    program; the driver's and the programs' error streams go to one file."""

    def __init__(self):
        self.display = harness.Display()
        self.sandbox = harness.Sandbox()
        self.tmp = Path(self.sandbox.path("tmp"))
        self.tmp.mkdir()
        bin_folder = Path(self.sandbox.path("bin"))
        bin_folder.mkdir()
        self.launches = Path(self.sandbox.path("launches"))
        self._script(bin_folder / "xdg-open", f'echo "$@" >> "{self.launches}"\n')
        self.statuses = Path(self.sandbox.path("statuses"))
        self.program = bin_folder / "tivax-preview"
        self._script(self.program, f'"{harness.BINARY}" "$@"\necho $? >> "{self.statuses}"\n')
        self.env = dict(self.sandbox.env(), DISPLAY=self.display.name, TMPDIR=str(self.tmp))
        self.env.update(harness.sanitizer_env(self.env))
        self.env["PATH"] = f"{bin_folder}:{self.env['PATH']}"
        self.log_path = Path(self.sandbox.path("driver.log"))
        self.drivers = []
        self.url = self.start_driver()

    def start_driver(self):
        """Another WebKitWebDriver (one serves one session at a time); its URL."""
        port = free_port()
        with open(self.log_path, "ab") as log:
            driver = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1"], env=self.env,
                                      stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.drivers.append(driver)

        def listening():
            if driver.poll() is not None:
                raise harness.HarnessError(f"WebKitWebDriver ended: {self.log}")
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0
        harness.wait_until(listening, 30, "WebKitWebDriver to listen")
        return f"http://127.0.0.1:{port}"

    @staticmethod
    def _script(path, body):
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)

    @property
    def log(self):
        return self.log_path.read_text(errors="replace")

    def session(self, *args, page=PAGE, url=None):
        return webdriver.Remote(command_executor=url or self.url, options=options(self.program, *args, page=page))

    def exit_statuses(self, count, timeout=20):
        """The exit statuses of the first `count` programs, once they ended."""
        def ended():
            lines = self.statuses.read_text().split() if self.statuses.exists() else []
            return lines if len(lines) >= count else None
        return [int(status) for status in harness.wait_until(ended, timeout, f"{count} program(s) to end")]

    def stop(self):
        for driver in self.drivers:
            harness._end_group(driver)
        self.display.stop()
        self.sandbox.cleanup()


class WebDriverSession(unittest.TestCase):
    def setUp(self):
        self.run_ = Run()
        self.addCleanup(self.run_.stop)

    def test_a_page_test_drives_the_window(self):
        run = self.run_
        driver = run.session()
        try:
            self.assertEqual(driver.capabilities["browserName"], "tivax-preview")
            # WebKit shows the version without a last ".0".
            self.assertEqual(driver.capabilities["browserVersion"], "0.1")
            page_test.drive(self, driver, APP, lambda: "Browser launch recorded, not run: https://example.com/help" in run.log)
        finally:
            driver.quit()
        self.assertEqual(run.exit_statuses(1), [0], run.log)
        self.assertFalse(run.launches.exists(), "xdg-open ran")
        self.assertNotIn("secret", run.log)

    def test_a_test_run_keeps_to_folders_of_its_own(self):
        run = self.run_
        # Unnamed: a temporary pair, gone when the run ends; the user's folders stay untouched.
        driver = run.session()
        try:
            driver.get(APP)
            driver.execute_async_script("window.tivax.py_set_token('temporary').then(arguments[0])")
            made = list(run.tmp.glob("tivax-driven-*"))
            self.assertEqual(len(made), 1, made)
            self.assertTrue((made[0] / "Tivax" / "config.json").is_file())
        finally:
            driver.quit()
        self.assertEqual(run.exit_statuses(1), [0], run.log)
        harness.wait_until(lambda: not list(run.tmp.glob("tivax-driven-*")), 10, "the temporary folders to go")
        self.assertFalse(os.path.exists(run.sandbox.app_data_path))
        self.assertFalse(os.path.exists(run.sandbox.wbv_path))

        # Named: the test's own folders, kept, and read again by the next run.
        app_data, web_data = run.sandbox.path("named-app"), run.sandbox.path("named-web")
        for value in ("kept", None):
            driver = run.session("--app-data", app_data, "--web-data", web_data)
            try:
                driver.get(APP)
                if value:
                    driver.execute_async_script("window.tivax.py_set_token('kept').then(arguments[0])")
                else:
                    self.assertEqual(driver.execute_async_script(
                        "window.tivax.py_get_token().then(arguments[0])"), "kept")
            finally:
                driver.quit()
        self.assertEqual(run.exit_statuses(3), [0, 0, 0], run.log)
        self.assertTrue(os.path.isfile(os.path.join(app_data, "config.json")))
        self.assertFalse(os.path.exists(run.sandbox.app_data_path))

    def test_sessions_side_by_side_and_failed_starts(self):
        run = self.run_
        # The user's own window is open: test runs neither wait for it nor stop it.
        with harness.Shell(harness.BINARY, run.display, run.sandbox,
                           args=("--page-dir", str(PAGE))) as users_window:
            users_window.window()
            first = run.session()
            second = run.session(url=run.start_driver())
            try:
                for driver, name in ((first, "first"), (second, "second")):
                    driver.get(APP)
                    driver.find_element(By.ID, "name").send_keys(name)
                    driver.find_element(By.ID, "greet").click()
                self.assertEqual(first.find_element(By.ID, "greeting").text, "Hello, first")
                self.assertEqual(second.find_element(By.ID, "greeting").text, "Hello, second")
                # One driver serves one session: a second one there is refused, saying why.
                with self.assertRaisesRegex(SessionNotCreatedException, "Maximum number of active sessions"):
                    run.session()
            finally:
                first.quit()
                second.quit()
            self.assertEqual(run.exit_statuses(2), [0, 0], run.log)
            self.assertIsNone(users_window.process.poll(), "the user's window ended")
            self.assertEqual(users_window.close(), 0)

        # A program that cannot start, or was not asked for automation, fails
        # the New Session quickly; its reason is on the error stream.
        refused = options(run.program)
        refused.arguments.remove("--automation")
        for chosen, reason in ((options(run.program, page=run.sandbox.path("no-such-page")), "The page folder"),
                               (refused, "without --automation")):
            # The refusal must come (bench/webdriver_bench.py measures how soon).
            started = time.monotonic()
            with self.assertRaises(WebDriverException):
                webdriver.Remote(command_executor=run.url, options=chosen)
            self.assertLess(time.monotonic() - started, 60)
            self.assertIn(reason, run.log)


    def test_a_killed_driver_leaves_no_window_behind(self):
        run = self.run_
        # The program itself, not the wrapper, is the driver's child here.
        driver = webdriver.Remote(command_executor=run.url, options=options(harness.BINARY))
        driver.get(APP)
        self.assertEqual(len(list(run.tmp.glob("tivax-driven-*"))), 1)
        os.kill(run.drivers[0].pid, signal.SIGKILL)
        # It ends as on SIGTERM: its temporary folders go with it.
        harness.wait_until(lambda: not list(run.tmp.glob("tivax-driven-*")), 20, "the program to end")


class WebdriverIOSession(unittest.TestCase):
    """The same page test with WebdriverIO (npm, pinned in wdio/, installed
    into the cache by scripts/webdriverio, which scripts/setup runs)."""

    def test_webdriverio_drives_the_window(self):
        if shutil.which("node") is None:
            self.skipTest("no Node.js")
        installed = subprocess.run([str(HERE.parents[1] / "scripts" / "webdriverio")], capture_output=True, text=True)
        if installed.returncode != 0:
            self.skipTest(f"WebdriverIO could not be installed from the npm registry: {installed.stderr[-500:]}")
        run = Run()
        self.addCleanup(run.stop)
        port = run.url.rsplit(":", 1)[1]
        result = subprocess.run(["node", str(HERE / "wdio" / "smoke.mjs"), installed.stdout.strip(), port,
                                 str(run.program), str(PAGE)], capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:] + run.log[-2000:])
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(seen, {"title": "Driven page", "greeting": "Hello, Grace", "bridge": "function",
                                "token": "wdio", "screenshot": "iVBORw0K", "alert": "Careful", "answer": "warned"})
        self.assertEqual(run.exit_statuses(1), [0], run.log)


if __name__ == "__main__":
    harness.main()
