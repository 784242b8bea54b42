"""The pickers through the real GTK file dialogs, driven with xdotool."""

import os
import unittest
from pathlib import Path

import harness
from harness import PageError

FOLDER_DIALOG = "^Choose a folder$"
FILE_DIALOG = "^Choose a file$"


class PickerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.addClassCleanup(cls.display.stop)
        cls.home = harness.Sandbox()
        cls.addClassCleanup(cls.home.cleanup)
        cls.server = harness.PageServer()
        cls.addClassCleanup(cls.server.stop)
        # Spaces and letters outside ASCII must come back as they are.
        cls.folder = os.path.join(cls.home.home, "Fotos 2024 é")
        cls.other_folder = os.path.join(cls.home.home, "Restore here")
        cls.file = os.path.join(cls.folder, "notes ü.txt")
        os.makedirs(cls.folder)
        os.makedirs(cls.other_folder)
        Path(cls.file).write_text("x")
        site = harness.make_page_folder(cls.home.path("site"), cls.server.origin)
        cls.shell = harness.Shell(harness.install_copy(harness.BINARY, cls.home, site), cls.display, cls.home)
        cls.addClassCleanup(cls.shell.stop)
        cls.shell.window()
        cls.server.wait_for_page()

    def open_picker(self, name, title):
        """Calls the picker and waits for its dialog; (pending call, dialog)."""
        pending = self.server.submit(f"return await window.tivax.{name}();")
        self.addCleanup(self.close_dialogs)
        # A bound for a dialog that must come (GTK's file dialog under the
        # sanitizers on a busy machine took more than 15 s).
        dialog = harness.wait_until(lambda: self.display.windows(title, pid=self.shell.window_pid), 60,
                                    f"the dialog of {name}")
        self.assertEqual(len(dialog), 1, "one dialog")
        self.display.xdotool("windowactivate", "--sync", dialog[0])
        return pending, dialog[0]

    def close_dialogs(self):
        """Cancels a dialog that a failed check left open, so that the next
        check starts clean."""
        for dialog in self.display.windows("^Choose a", pid=self.shell.window_pid):
            self.display.xdotool("windowactivate", "--sync", dialog, "key", "Escape", check=False)

    def choose(self, name, title, path):
        pending, dialog = self.open_picker(name, title)
        try:
            # From the home folder's view (not "Recent") the location entry
            # accepts a typed path. GTK drops keys that come while the view or
            # the entry is still being made, which nothing outside the dialog
            # can see: while the dialog stays open without an answer, the
            # path is typed anew (each time whole, so a partly taken one is
            # replaced), until the answer comes.
            for _ in range(6):
                self.display.xdotool("windowactivate", "--sync", dialog, "key", "alt+Home", "sleep", "0.5",
                                     "key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", check=False)
                self.display.type_text(path)
                self.display.xdotool("sleep", "0.3", "key", "Return", check=False)
                try:
                    return pending.result(timeout=10)
                except harness.HarnessError:
                    if not self.display.windows(title, pid=self.shell.window_pid):
                        break  # the dialog went: its answer is on its way
            return pending.result(timeout=15)
        finally:
            self.close_dialogs()  # one that failed leaves no dialog for the next case

    def cancel(self, name, title):
        pending, _ = self.open_picker(name, title)
        try:
            self.display.xdotool("key", "Escape")
            return pending.result(timeout=15)
        finally:
            self.close_dialogs()

    def test_a_chosen_path_reaches_the_page(self):
        cases = [
            ("choose_folder", FOLDER_DIALOG, self.folder, self.folder),
            ("choose_file_to_exclude", FILE_DIALOG, self.file, self.file),
            ("choose_folder_to_exclude", FOLDER_DIALOG, self.other_folder, self.other_folder),
            ("py_dorestorebtn", FOLDER_DIALOG, self.other_folder, {"pathdestination": self.other_folder}),
            ("py_dorestoredropboxbtn", FOLDER_DIALOG, self.folder, {"pathdestination": self.folder}),
        ]
        for name, title, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.choose(name, title, path), expected)

    def test_a_cancelled_dialog_gives_null(self):
        cases = [
            ("choose_folder", FOLDER_DIALOG, None),
            ("choose_file_to_exclude", FILE_DIALOG, None),
            ("choose_folder_to_exclude", FOLDER_DIALOG, None),
            ("py_dorestorebtn", FOLDER_DIALOG, {"pathdestination": None}),
            ("py_dorestoredropboxbtn", FOLDER_DIALOG, {"pathdestination": None}),
        ]
        for name, title, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.cancel(name, title), expected)

    def test_a_second_picker_is_refused_while_a_dialog_is_open(self):
        pending, dialog = self.open_picker("choose_folder", FOLDER_DIALOG)
        try:
            for second in ("choose_file_to_exclude", "py_dorestorebtn"):
                with self.subTest(second):
                    with self.assertRaises(PageError) as caught:
                        self.server.call(second, timeout=10)
                    self.assertIn("A file dialog is already open", str(caught.exception))
            # Other calls are served meanwhile, those answered from the
            # bridge's worker thread too, and no second dialog came up.
            self.assertEqual(self.server.call("get_user_folder", timeout=10), self.home.home)
            self.assertIsNone(self.server.call("py_get_token", timeout=10))
            self.assertEqual(self.display.windows("^Choose a", pid=self.shell.window_pid), [dialog])
        finally:
            self.display.xdotool("windowactivate", "--sync", dialog)
            self.display.xdotool("key", "Escape")
        self.assertIsNone(pending.result(timeout=15))
        # With the dialog gone, pickers open again.
        self.assertIsNone(self.cancel("choose_file_to_exclude", FILE_DIALOG))


if __name__ == "__main__":
    harness.main()
