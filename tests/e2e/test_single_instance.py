"""A second tivax-preview refuses to open while one runs; a lone one opens.

Each run is in a PID namespace (see harness.PidNamespace): the copies of one
test share one and see each other, while a copy in another namespace, like a
preview left open elsewhere on the machine, stays out of sight."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness

NO = "No tivax process was running\n"
YES = "Yes a tivax process was running\n"
REFUSAL_TIMEOUT = 10


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.display = self.enterContext(harness.Display())
        self.namespace = self.enterContext(harness.PidNamespace())
        self.first_home = self.enterContext(harness.Sandbox())
        self.second_home = self.enterContext(harness.Sandbox())

    def test_second_start_writes_yes_and_ends_without_a_window(self):
        first = self.enterContext(harness.Shell(harness.BINARY, self.display, self.first_home, namespace=self.namespace))
        first_window = first.window()
        self.assertEqual(first.stdout, NO)

        second = self.enterContext(harness.Shell(harness.BINARY, self.display, self.second_home,
                                                 namespace=self.namespace))
        deadline = time.monotonic() + REFUSAL_TIMEOUT
        while second.process.poll() is None and time.monotonic() < deadline:
            self.assertEqual(self.display.windows("^Tivax$"), [first_window], "the second start opened a window")
            time.sleep(0.05)
        self.assertEqual(second.wait(1), 0, second.stderr[-2000:])
        self.assertEqual(second.stdout, YES)
        self.assertTrue(os.path.isdir(self.second_home.app_data_path), "folders are made before the guard")
        self.assertTrue(os.path.isdir(self.second_home.wbv_path))

        self.assertIsNone(first.process.poll(), "the first copy goes on running")
        self.assertEqual(first.close(), 0)

    def test_of_copies_started_together_exactly_one_opens_its_window(self):
        for copies, rounds in ((2, 3), (5, 2)):
            for attempt in range(rounds):
                with self.subTest(copies=copies, attempt=attempt), harness.PidNamespace() as namespace:
                    group = harness.Copies(harness.BINARY, self.display, self.first_home, namespace, copies)
                    self.addCleanup(group.stop)
                    ended, windows = group.settle()
                    self.assertEqual(len(windows), 1, [(run.status, run.stdout) for run in group.runs])
                    self.assertEqual([(run.status, run.stdout) for run in ended], [(0, YES)] * (copies - 1))
                    [opened] = [run for run in group.runs if run.status is None]
                    self.assertEqual(opened.stdout, NO)
                    self.display.request_close(windows[0])
                    harness.wait_until(lambda: opened.status is not None, 20, "the window's copy to end")
                    self.assertEqual(opened.status, 0, opened.stderr[-2000:])

    def test_a_copy_in_another_namespace_is_not_counted(self):
        # A copy running outside the test's namespace: the test's own copy
        # opens as the only one it can see, and both go on running.
        outside = self.enterContext(harness.Shell(harness.BINARY, self.display, self.second_home))
        outside.window()
        inside = self.enterContext(harness.Shell(harness.BINARY, self.display, self.first_home, namespace=self.namespace))
        inside.window()
        self.assertEqual(inside.stdout, NO)
        self.assertEqual(len(self.display.windows("^Tivax$")), 2)
        self.assertEqual(inside.close(), 0)
        self.assertIsNone(outside.process.poll(), "the outside copy goes on running")
        self.assertEqual(outside.close(), 0)

    def test_a_renamed_or_linked_copy_of_the_program_counts(self):
        # Each runs the same file as the window's copy under another name, so
        # it would share the web data and settings file: it must not open.
        folder = Path(tempfile.mkdtemp(prefix="tivax-e2e-"))
        self.addCleanup(shutil.rmtree, folder)
        original, hard, symbolic, renamed = (folder / name for name in (
            os.path.basename(harness.BINARY), "backup-window", "tivax-link", "renamed"))
        for label in ("hard link", "symbolic link", "hard link first", "renamed while running"):
            with self.subTest(label), harness.PidNamespace() as namespace:
                for path in (original, hard, symbolic, renamed):
                    path.unlink(missing_ok=True)
                shutil.copy2(harness.BINARY, original)
                first_path, second_path = original, {"hard link": hard, "symbolic link": symbolic,
                                                     "hard link first": original,
                                                     "renamed while running": renamed}[label]
                if label == "hard link first":
                    os.link(original, hard)
                    first_path = hard
                first = self.enterContext(harness.Shell(str(first_path), self.display, self.first_home,
                                                        namespace=namespace))
                first.window()
                if label == "hard link":
                    os.link(original, hard)
                elif label == "symbolic link":
                    symbolic.symlink_to(original)
                elif label == "renamed while running":
                    os.rename(original, renamed)
                second = self.enterContext(harness.Shell(str(second_path), self.display, self.second_home,
                                                         namespace=namespace))
                self.assertEqual(second.wait(REFUSAL_TIMEOUT), 0, second.stderr[-2000:])
                self.assertEqual(second.stdout, YES)
                self.assertEqual(len(self.display.windows("^Tivax$")), 1)
                self.assertEqual(first.close(), 0)

    @unittest.skipUnless(harness.STRANGER_TOOLS, "needs root, useradd and setpriv to run a process as another user")
    def test_another_users_process_of_the_name_does_not_count(self):
        # Another user signed in on the same machine, running something the
        # process list names tivax-preview: here a renamed sleep.
        stranger = self.enterContext(harness.Stranger())
        folder = Path(tempfile.mkdtemp(prefix="tivax-e2e-"))
        self.addCleanup(shutil.rmtree, folder)
        folder.chmod(0o755)
        renamed = folder / os.path.basename(harness.BINARY)
        shutil.copy(shutil.which("sleep"), renamed)
        theirs = subprocess.Popen(self.namespace.command(stranger.command([str(renamed), "600"]), "/"),
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(harness._end_group, theirs)
        harness.wait_until(lambda: running_as(stranger.uid, renamed.name), 10, "the stranger's process")

        first = self.enterContext(harness.Shell(harness.BINARY, self.display, self.first_home, namespace=self.namespace))
        first.window()
        self.assertEqual(first.stdout, NO)
        # This user's own second copy is still refused.
        second = self.enterContext(harness.Shell(harness.BINARY, self.display, self.second_home,
                                                 namespace=self.namespace))
        self.assertEqual(second.wait(REFUSAL_TIMEOUT), 0, second.stderr[-2000:])
        self.assertEqual(second.stdout, YES)
        self.assertIsNone(theirs.poll(), "the stranger's process goes on running")
        self.assertEqual(first.close(), 0)


class SecondStartShowsTheWindow(unittest.TestCase):
    """A second start of the same user brings the running copy's window to
    the front, as far as the window manager (openbox) lets it."""

    def setUp(self):
        self.display = self.enterContext(harness.Display())
        self.namespace = self.enterContext(harness.PidNamespace())
        self.home = self.enterContext(harness.Sandbox())

    def start_first(self, env=None):
        self.first = self.enterContext(harness.Shell(harness.BINARY, self.display, self.home,
                                                     namespace=self.namespace, env=env))
        self.window = self.first.window()
        self.assertEqual(self.first.stdout, NO)

    def second_start(self, env=None):
        """A second copy of the same user: its line, exit status and error stream."""
        second = self.enterContext(harness.Shell(harness.BINARY, self.display, self.home, namespace=self.namespace,
                                                 env=env))
        self.assertEqual(second.wait(REFUSAL_TIMEOUT), 0, second.stderr[-2000:])
        self.assertEqual(second.stdout, YES)
        # Visible ones only: the first copy's may still be minimised.
        self.assertLessEqual(set(self.display.windows("^Tivax$")), {self.window}, "the second start opened a window")
        return second.stderr

    def hidden(self):
        return "_NET_WM_STATE_HIDDEN" in self.display.xprop(self.window, "_NET_WM_STATE")

    def in_front(self):
        """Shown, the active window and the top of the stacking order."""
        if self.hidden() or "IsViewable" not in self.display.run(["xwininfo", "-id", self.window]).stdout:
            return False
        stacking = root_windows(self.display, "_NET_CLIENT_LIST_STACKING")
        return root_windows(self.display, "_NET_ACTIVE_WINDOW") == [int(self.window)] and \
            stacking[-1:] == [int(self.window)]

    def test_a_minimised_window_is_restored_and_activated(self):
        self.start_first()
        for token in ("", "tivax-e2e-launcher-1_TIME0"):
            with self.subTest(token=token):
                self.display.xdotool("windowminimize", "--sync", self.window)
                harness.wait_until(self.hidden, 10, "the window to be minimised")
                self.assertFalse(self.in_front())
                self.assertEqual(self.second_start({"DESKTOP_STARTUP_ID": token} if token else None), "")
                harness.wait_until(self.in_front, 10, "the minimised window to come to the front")
        self.assertEqual(self.first.close(), 0)

    def test_a_covered_window_is_raised_and_activated(self):
        self.start_first()
        cover = subprocess.Popen(["xmessage", "-geometry", "1600x1200+0+0", "covering the window"],
                                 env=self.display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(harness._end_group, cover)
        [covering] = harness.wait_until(lambda: self.display.windows("^xmessage$"), 10, "the covering window")
        self.display.xdotool("windowactivate", "--sync", covering)
        harness.wait_until(lambda: root_windows(self.display, "_NET_CLIENT_LIST_STACKING")[-1:] == [int(covering)],
                           10, "the cover on top")
        self.assertFalse(self.in_front())
        self.assertEqual(self.second_start(), "")
        harness.wait_until(self.in_front, 10, "the covered window to come to the front")
        self.assertEqual(self.first.close(), 0)

    def test_a_copy_that_does_not_answer_is_left_and_the_second_start_still_ends(self):
        self.start_first()
        self.display.xdotool("windowminimize", "--sync", self.window)
        harness.wait_until(self.hidden, 10, "the window to be minimised")
        self.first.signal(signal.SIGSTOP)
        try:
            said = self.second_start()
        finally:
            # The namespace's wrapper stops itself when its child stops, so
            # the whole group is continued.
            os.killpg(self.first.process.pid, signal.SIGCONT)
        self.assertEqual(said, "The running Tivax did not answer within a second; its window is left as it is\n")
        # The request that came while the copy was stopped is stale once it
        # runs again: a request sent now is answered after it (one at a time,
        # in order), and by then the window has not moved.
        self.assertEqual(raw_request(self.home, self.first.window_pid, b"not a request\n"), b"0\n")
        self.assertTrue(self.hidden(), "the window came forward for a start that had given up")
        self.assertEqual(self.first.close(), 0)

    def test_a_runtime_folder_others_may_write_in_is_not_used(self):
        # XDG_RUNTIME_DIR names a folder like /tmp (1777): the first copy
        # does not listen there and says so, and a socket someone made there
        # under the name the second copy would use is never reached.
        shared = Path(self.home.path("shared"))
        shared.mkdir()
        shared.chmod(0o1777)
        env = {"XDG_RUNTIME_DIR": str(shared)}
        self.start_first(env)
        harness.wait_until(lambda: "cannot bring this window to the front" in self.first.stderr, 20,
                           "the first copy to say it takes no requests")
        (shared / "tivax").mkdir(mode=0o700)
        impostor = socket.socket(socket.AF_UNIX)
        self.addCleanup(impostor.close)
        impostor.bind(str(shared / "tivax" / f"window-{self.first.window_pid}"))
        impostor.listen(4)
        impostor.setblocking(False)
        self.assertEqual(self.second_start(env), "")
        with self.assertRaises(BlockingIOError, msg="the second copy connected to a socket it cannot trust"):
            impostor.accept()
        self.assertEqual(self.first.close(), 0)


def root_windows(display, name):
    """The window ids a root window property lists."""
    out = display.run(["xprop", "-root", name]).stdout
    return [int(word.rstrip(","), 16) for word in out.split() if word.startswith("0x")]


def raw_request(home, pid, request):
    """Sends `request` to the window socket of copy `pid` in `home`'s runtime
    folder and returns what comes back before the copy closes it."""
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(REFUSAL_TIMEOUT)
        connection.connect(os.path.join(home.runtime, "tivax", f"window-{pid}"))
        connection.sendall(request)
        answer = b""
        while chunk := connection.recv(16):
            answer += chunk
        return answer


def running_as(uid, name):
    """Whether a process named `name` runs with the real user id `uid`."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except (OSError, ValueError):
            continue
        if fields.get("Name", "").strip() == name and int(fields["Uid"].split()[0]) == uid:
            return True
    return False


if __name__ == "__main__":
    harness.main()
