"""A second tivax-preview refuses to open while one runs; a lone one opens.

Runs the program under a private Xvfb with openbox, with HOME and the XDG
folders in a temporary folder and no session bus, in production mode.

    python3 e2e_single_instance.py PATH/TO/tivax-preview
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
WINDOW_TIMEOUT = 90  # a sanitizer build with a cold WebKit starts slowly
REFUSAL_TIMEOUT = 10
FOREIGN_TIMEOUT = 120
YES = "Yes a tivax process was running\n"
NO = "No tivax process was running\n"


def wait_for(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def descendants(pid):
    """Pids of the process's living descendants (WebKit's helper processes)."""
    found = []
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as children:
                    kids = [int(kid) for kid in children.read().split()]
            except OSError:
                continue
            found.extend(kids)
            pending.extend(kids)
    return found


def running_previews():
    """Pids of live processes the guard would count, started by anyone."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            name = text[text.find("(") + 1:text.rfind(")")]
            if name.lower() == "tivax-preview" and text.rsplit(")", 1)[1].split()[0] != "Z":
                found.append(int(entry))
    return found


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class SingleInstance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="guard-e2e-")
        runtime = os.path.join(cls.root, "runtime")
        os.mkdir(runtime, 0o700)
        cls.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(cls.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(cls.root, "config"),
            "XDG_CACHE_HOME": os.path.join(cls.root, "cache"),
            "XDG_DATA_HOME": os.path.join(cls.root, "data"),
            "XDG_RUNTIME_DIR": runtime,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                cls.env[name] = os.environ[name]
        for name in ("home", "config", "cache", "data"):
            os.mkdir(os.path.join(cls.root, name))

        cls.xvfb_log = open(os.path.join(cls.root, "xvfb.log"), "w+")
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=cls.xvfb_log, env=cls.env)
        os.close(write_end)
        display = b""
        ready, _, _ = select.select([read_end], [], [], 30)
        if ready:
            display = os.read(read_end, 16)
        cls.display_pipe = read_end  # Xvfb may write the number again, so it stays open
        if not display.strip():
            cls.xvfb.kill()
            cls.xvfb.wait()
            cls.xvfb_log.close()
            os.close(read_end)
            shutil.rmtree(cls.root, ignore_errors=True)
            raise RuntimeError("Xvfb did not start")
        cls.env["DISPLAY"] = ":" + display.decode().strip()
        cls.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=cls.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        for process in (cls.openbox, cls.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        cls.xvfb_log.close()
        os.close(cls.display_pipe)
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.started = []
        # A preview run by someone else would make the lone start refuse.
        if not wait_for(lambda: not running_previews(), FOREIGN_TIMEOUT, 0.5):
            self.fail(f"another tivax-preview is running: pids {running_previews()}")

    def tearDown(self):
        for process in self.started:
            self.end(process)

    def start(self, data_home):
        env = dict(self.env, XDG_DATA_HOME=data_home)
        # A file, not a pipe: a chatty toolkit must never block on a full pipe.
        errors = tempfile.TemporaryFile(dir=self.root)
        process = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=errors)
        process.errors = errors
        self.started.append(process)
        return process

    def errors_of(self, process):
        process.errors.seek(0)
        return process.errors.read().decode(errors="replace")

    def end(self, process):
        if process.poll() is None:
            helpers = descendants(process.pid)
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            # WebKit's helpers leave when their parent's connection closes.
            if not wait_for(lambda: not any(pid_alive(pid) for pid in helpers), 10):
                for pid in helpers:
                    if pid_alive(pid):
                        os.kill(pid, signal.SIGKILL)
        process.stdout.close()
        process.errors.close()

    def windows(self, pid=None, name="^Tivax$"):
        """Ids of shown windows titled Tivax (GTK also makes a hidden one)."""
        command = ["xdotool", "search", "--onlyvisible"]
        if pid is not None:
            command += ["--pid", str(pid)]
        command += ["--name", name]
        result = subprocess.run(command, env=self.env, capture_output=True, text=True)
        return result.stdout.split()

    def any_windows_of(self, pid):
        result = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=self.env, capture_output=True, text=True)
        return result.stdout.split()

    def read_line(self, process, timeout):
        ready, _, _ = select.select([process.stdout], [], [], timeout)
        return process.stdout.readline().decode() if ready else ""

    def open_first(self):
        first = self.start(os.path.join(self.root, "data-first"))
        self.assertEqual(self.read_line(first, WINDOW_TIMEOUT), NO, self.report(first))
        wait_for(lambda: self.windows(first.pid) or first.poll() is not None, WINDOW_TIMEOUT)
        self.assertTrue(self.windows(first.pid), "the lone start opened no window: " + self.report(first))
        return first

    def report(self, process):
        """What went wrong, as far as the program and the X server tell."""
        lines = []
        if process.poll() is not None:
            lines.append(f"exit status {process.returncode}: " + self.errors_of(process))
        if self.xvfb.poll() is not None:
            self.xvfb_log.seek(0)
            lines.append(f"Xvfb ended with {self.xvfb.returncode}: " + self.xvfb_log.read())
        return "\n".join(lines) or "(still running)"

    def test_lone_start_opens_the_window(self):
        self.open_first()

    def test_second_start_refuses_without_a_window(self):
        first = self.open_first()
        windows_before = self.windows()

        data_home = os.path.join(self.root, "data-second")
        second = self.start(data_home)
        start = time.monotonic()
        while second.poll() is None and time.monotonic() - start < REFUSAL_TIMEOUT:
            self.assertEqual(self.windows(), windows_before, "the second start opened a window")
            self.assertEqual(self.any_windows_of(second.pid), [], "the second start made an X window")
            time.sleep(0.05)
        try:
            status = second.wait(1)
        except subprocess.TimeoutExpired:
            self.fail(f"the second start still runs after {REFUSAL_TIMEOUT} s")
        self.assertEqual(status, 0, self.errors_of(second))
        self.assertEqual(second.stdout.read().decode(), YES)
        self.assertEqual(self.windows(), windows_before)
        self.assertTrue(os.path.isdir(os.path.join(data_home, "Tivax")))
        self.assertTrue(os.path.isdir(os.path.join(data_home, "WBV_Tivax")))
        self.assertIsNone(first.poll(), "the first copy must go on running")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
