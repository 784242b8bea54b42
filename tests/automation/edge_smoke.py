"""The page test (page_test.py) against tivax.exe of an automation build on
Windows, through Edge WebDriver (msedgedriver) and the real WebView2
Runtime. The hosted Windows workflow runs it:

    python edge_smoke.py <tivax.exe> <msedgedriver.exe>

tivax.exe, built with -DTIVAX_AUTOMATION=ON and this folder's page/ as its
page, is started with --remote-debugging-port=<port>; Edge WebDriver then
attaches to that port (`ms:edgeOptions` `debuggerAddress`, `browserName`
`webview2`). The driver's version must be the Runtime's."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from selenium import webdriver

sys.path.insert(0, str(Path(__file__).resolve().parent))
import page_test  # noqa: E402

PROGRAM = DRIVER = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


class EdgeWebDriverSmoke(unittest.TestCase):
    def test_a_page_test_drives_the_window(self):
        folder = Path(tempfile.mkdtemp(prefix="tivax-edge-"))
        err_path = folder / "tivax.err"
        devtools, driver_port = free_port(), free_port()
        with open(folder / "tivax.out", "wb") as out, open(err_path, "wb") as err:
            program = subprocess.Popen([PROGRAM, f"--remote-debugging-port={devtools}"], stdout=out, stderr=err)
        driver_process = subprocess.Popen([DRIVER, f"--port={driver_port}"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        try:
            page_test.wait_until(lambda: listening(devtools) and listening(driver_port), 60,
                                 "the DevTools port and Edge WebDriver")
            options = webdriver.EdgeOptions()
            options.set_capability("browserName", "webview2")
            options.debugger_address = f"localhost:{devtools}"
            started = time.monotonic()
            driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}", options=options)
            print(f"New Session: {time.monotonic() - started:.2f} s")
            try:
                page_test.drive(self, driver, "tivax://app/",
                                lambda: "Browser launch recorded, not run: https://example.com/help"
                                in err_path.read_text(errors="replace"))
            finally:
                driver.quit()
            # Attached, the driver leaves the program running: it is closed as a user closes it.
            subprocess.run(["taskkill", "/PID", str(program.pid)], check=False)
            self.assertEqual(program.wait(timeout=30), 0, err_path.read_text(errors="replace"))
        finally:
            for process in (program, driver_process):
                if process.poll() is None:
                    process.kill()
            print(err_path.read_text(errors="replace"))


if __name__ == "__main__":
    PROGRAM, DRIVER = (os.path.abspath(path) for path in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0], "-v"])
