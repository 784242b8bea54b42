#!/usr/bin/env python3
"""Tests the Windows installer under Wine, in a fresh prefix of its own.

A silent install (files and their list, shortcut, the entry in the list of
installed apps, the program's icon and version, the signatures), the
installed tivax.exe started to its WebView2 check, a second install over the
first that removes by the list, refusals with status 32 while this user's
tivax.exe runs (and none for another user's), the WebView2 Runtime detection
and the packed-in bootstrapper, a silent uninstall that keeps the user's
data and files, and installs into chosen folders. Wine gets a HOME and XDG
folders of the test's own.
"""
import argparse
import getpass
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tivax"
WEBVIEW2_CLIENT = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
EXIT_PROGRAM_RUNNING = 32
INSTALLED_LIST = "installed-files.txt"
STATUS_LINE = "No tivax process was running"
OPTIONS = None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.25)


class Wine:
    """A Wine prefix made anew for this test, its server kept running
    (started with its streams on /dev/null, so that the services it starts
    hold no captured output open) and ended with it. Wine's null display
    driver makes windows without an X display, so tivax.exe gets as far as
    its web view; the desktop reads it when it starts, so the prefix is
    started once more."""

    def __init__(self, prefix):
        self.prefix = Path(prefix)
        home = self.prefix.with_name(self.prefix.name + "-home")
        for folder in (self.prefix, home):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        runtime = home / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            # Wine links the profile's Documents and Desktop to folders of HOME.
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            # Wine names Unix files by the locale: a user's is UTF-8.
            "LANG": "C.UTF-8",
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=;mshtml=",
        }
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([OPTIONS.wineserver, "-p"], env=self.env, check=True, **quiet)
        subprocess.run([OPTIONS.wine, "wineboot", "-i"], env=self.env, check=True, timeout=120, **quiet)
        subprocess.run([OPTIONS.wine, "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"],
                       env=self.env, check=True, timeout=60, **quiet)
        self.stop()
        subprocess.run([OPTIONS.wineserver, "-w"], env=self.env, timeout=60, **quiet)
        subprocess.run([OPTIONS.wineserver, "-p"], env=self.env, check=True, **quiet)
        subprocess.run([OPTIONS.wine, "wineboot"], env=self.env, check=True, timeout=120, **quiet)
        users = [user for user in (self.prefix / "drive_c/users").iterdir() if user.name != "Public"]
        self.profile = self.prefix / "drive_c/users" / getpass.getuser()
        if not self.profile.is_dir():
            self.profile = users[0]
        self.appdata = self.profile / "AppData/Roaming"
        self.install_dir = self.profile / "AppData/Local/Programs/Tivax"
        self.shortcut = self.appdata / "Microsoft/Windows/Start Menu/Programs/Tivax.lnk"

    def run(self, *command, timeout=120):
        return subprocess.run([OPTIONS.wine, *command], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=timeout)

    def start(self, *command):
        return subprocess.Popen([OPTIONS.wine, *command], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def windows_to_unix(self, path):
        """A C:\\ path of the prefix as a path of this machine."""
        drive, _, rest = path.partition(":\\")
        assert drive.upper() == "C", path
        return self.prefix / "drive_c" / Path(*rest.split("\\"))

    def registry(self, key):
        """The values of `key` as {name: text}, or None when there is no such key."""
        result = self.run("reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            match = re.match(r"^\s+(.+?)\s+(REG_\w+)\s*(.*)$", line)
            if match:
                values[match.group(1)] = match.group(3).strip()
        return values

    def set_registry(self, key, name, text):
        result = self.run("reg", "add", key, "/v", name, "/d", text, "/f")
        assert result.returncode == 0, result.stderr

    def delete_registry(self, key):
        self.run("reg", "delete", key, "/f")

    def stop(self):
        subprocess.run([OPTIONS.wineserver, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def installed_list(folder):
    """The install's list of the files it wrote, as paths with forward slashes."""
    text = (folder / INSTALLED_LIST).read_bytes().decode("utf-16-le")
    return sorted(line.replace("\\", "/") for line in text.splitlines() if line)


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def signature_check(program):
    """(status, output) of osslsigncode verify against the build's certificate."""
    result = subprocess.run([OPTIONS.osslsigncode, "verify", "-CAfile", OPTIONS.certificate, "-in", str(program)],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def version_strings(program):
    """The StringFileInfo texts of the program's version resource (read with wrestool)."""
    data = subprocess.run(["wrestool", "--extract", "--raw", "--type=16", str(program)], capture_output=True,
                          check=True).stdout
    strings = {}

    def node(start):
        # wLength, wValueLength, wType, the key, padding to 4 bytes, the value, then the children.
        length, value_length, kind = struct.unpack_from("<HHH", data, start)
        key_end = data.index(b"\0\0", start + 6)
        while (key_end - start) % 2:
            key_end = data.index(b"\0\0", key_end + 1)
        key = data[start + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        if kind == 1 and value_length:
            strings[key] = data[value:value + 2 * value_length].decode("utf-16-le").rstrip("\0")
        child = (value + (2 * value_length if kind == 1 else value_length) + 3) & ~3
        while child < start + length:
            child = (node(child) + 3) & ~3
        return start + length

    node(0)
    return strings


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = Wine(OPTIONS.prefix)
        cls.addClassCleanup(cls.wine.stop)
        cls.temp = Path(tempfile.mkdtemp(prefix="tivax-installer-"))
        cls.addClassCleanup(shutil.rmtree, cls.temp, True)

    def install(self, installer=None, folder=None):
        # /D= comes last, unquoted.
        chosen = [f"/D={folder}"] if folder else []
        return self.wine.run(installer or OPTIONS.installer, "/S", *chosen).returncode

    def uninstall(self):
        """Runs the entry's quiet uninstall and waits until it is done."""
        entry = self.entry()
        location = self.wine.windows_to_unix(entry["InstallLocation"])
        result = self.wine.run(*self.split_command(entry["QuietUninstallString"]))
        self.assertEqual(result.returncode, 0)
        wait_until(lambda: self.entry() is None and not (location / "uninstall.exe").exists(), 60,
                   "the uninstaller to finish")

    def entry(self):
        return self.wine.registry(UNINSTALL_KEY)

    def test_install_upgrade_refusals_and_uninstall(self):
        wine, program = self.wine, self.wine.install_dir / "tivax.exe"
        self.assertEqual(self.install(), 0)
        with self.subTest("installed files, shortcut and entry"):
            self.assertTrue(program.is_file())
            self.assertTrue((wine.install_dir / "htmlui/index.html").is_file())
            self.assertTrue((wine.install_dir / "uninstall.exe").is_file())
            self.assertTrue(wine.shortcut.is_file())
            # The list names every file of the install but itself.
            self.assertEqual(installed_list(wine.install_dir),
                             [name for name in files_under(wine.install_dir) if name != INSTALLED_LIST])
            self.assertIn("tivax.exe", installed_list(wine.install_dir))
            entry = self.entry()
            self.assertIsNotNone(entry, "no uninstall entry")
            self.assertEqual(entry["DisplayName"], "Tivax")
            self.assertEqual(entry["DisplayVersion"], OPTIONS.version)
            self.assertEqual(entry["Publisher"], "Tivax")
            location = entry["InstallLocation"]
            self.assertRegex(location, r"(?i)\\AppData\\Local\\Programs\\Tivax$")
            self.assertEqual(entry["DisplayIcon"], location + r"\tivax.exe,0")
            self.assertEqual(entry["UninstallString"], f'"{location}\\uninstall.exe"')
            self.assertEqual(entry["QuietUninstallString"], f'"{location}\\uninstall.exe" /S')
            self.assertGreater(int(entry["EstimatedSize"], 0), 0)
        with self.subTest("icon and version resource"):
            listing = subprocess.run(["wrestool", "--list", str(program)], capture_output=True, text=True).stdout
            self.assertIn("--type=14", listing)  # the icon group
            strings = version_strings(program)
            self.assertEqual(strings.get("ProductName"), "Tivax")
            self.assertEqual(strings.get("FileVersion"), OPTIONS.version)
            self.assertEqual(strings.get("OriginalFilename"), "tivax.exe")

        if OPTIONS.certificate:
            with self.subTest("the installer, the program and the uninstaller are signed"):
                for signed in (Path(OPTIONS.installer), program, wine.install_dir / "uninstall.exe"):
                    status, output = signature_check(signed)
                    self.assertEqual(status, 0, f"{signed}: {output}")
                    self.assertIn("Tivax test signing (throw-away)", output)

        config = wine.appdata / "Tivax/config.json"
        web_data = wine.appdata / "WBV_Tivax"
        if OPTIONS.real_program:
            with self.subTest("the installed program starts to its WebView2 check"):
                # Its WebView2Loader.dll came with it, beside it.
                for name in OPTIONS.program_file:
                    self.assertTrue((wine.install_dir / name).is_file(), name)
                started = wine.run(str(program), timeout=120)
                self.assertEqual(started.returncode, 1, started.stderr)
                self.assertEqual(started.stdout.strip(), STATUS_LINE)
                self.assertIn("The WebView2 Runtime is not installed", started.stderr)
                self.assertTrue((wine.appdata / "Tivax").is_dir())
                self.assertTrue(web_data.is_dir())
        else:
            print("test_installer: this build has no tivax.exe (no window); a stand-in was installed, not started")
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text('{"salt": "kept", "cypher": "kept"}')
        (web_data / "Local Storage").mkdir(parents=True, exist_ok=True)

        users_file = wine.install_dir / "htmlui/my-notes.txt"
        with self.subTest("a second install upgrades in place, removing by the list"):
            # An older version's file, which this one no longer ships; a line
            # that leads out of the folder; and a file of the user's own.
            stale = wine.install_dir / "htmlui/old/stale-from-an-older-page.js"
            stale.parent.mkdir()
            stale.write_text("old")
            outside = wine.install_dir.parent / "outside.txt"
            outside.write_text("not the install's")
            with open(wine.install_dir / INSTALLED_LIST, "ab") as listing:
                listing.write("htmlui\\old\\stale-from-an-older-page.js\r\n..\\outside.txt\r\n".encode("utf-16-le"))
            users_file.write_text("mine")
            self.assertEqual(self.install(), 0)
            self.assertFalse(stale.parent.exists())
            self.assertTrue(outside.is_file())
            self.assertTrue(users_file.is_file())
            self.assertNotIn("htmlui/my-notes.txt", installed_list(wine.install_dir))
            self.assertTrue((wine.install_dir / "htmlui/index.html").is_file())
            outside.unlink()
            self.assertEqual(self.entry()["DisplayVersion"], OPTIONS.version)
            self.assertTrue(config.is_file())

        with self.subTest("a running tivax.exe is waited for, never ended"):
            running_folder = self.temp / "elsewhere"
            running_folder.mkdir()
            shutil.copy(OPTIONS.running_program, running_folder / "TIVAX.EXE")
            marker = wine.install_dir / "htmlui/marker"
            marker.write_text("still here")
            running = wine.start(str(running_folder / "TIVAX.EXE"))
            try:
                # Its folder's name is this run's own: other tests' copies do not count.
                wait_until(lambda: self.running(self.temp.name), 30, "the running copy to show")
                self.assertEqual(self.install(), EXIT_PROGRAM_RUNNING)
                self.assertEqual(self.install(OPTIONS.installer_with_bootstrapper), EXIT_PROGRAM_RUNNING)
                # In place (_?=), so that its own exit status comes back.
                location = self.entry()["InstallLocation"]
                uninstall = wine.run(location + r"\uninstall.exe", "/S", "_?=" + location)
                self.assertEqual(uninstall.returncode, EXIT_PROGRAM_RUNNING)
                self.assertTrue(marker.is_file())
                self.assertTrue(program.is_file())
                self.assertIsNotNone(self.entry())
                self.assertIsNone(running.poll(), "the running copy was ended")
                # To an installer that reads another SID as its own, it is another user's copy.
                self.assertEqual(self.install(OPTIONS.installer_other_user), 0)
            finally:
                running.kill()
                running.wait()
                wait_until(lambda: not self.running(self.temp.name), 30, "the running copy to end")
                marker.unlink(missing_ok=True)

        with self.subTest("the silent uninstall keeps the user's data and files"):
            self.uninstall()
            self.assertEqual(files_under(wine.install_dir), ["htmlui/my-notes.txt"])
            shutil.rmtree(wine.install_dir)
            self.assertFalse(wine.shortcut.exists())
            self.assertTrue(config.is_file())
            self.assertEqual(config.read_text(), '{"salt": "kept", "cypher": "kept"}')
            self.assertTrue((web_data / "Local Storage").is_dir())

        runtime_keys = {"per user": rf"HKCU\Software\{WEBVIEW2_CLIENT}",
                        "machine-wide": rf"HKLM\SOFTWARE\WOW6432Node\{WEBVIEW2_CLIENT}"}
        cases = [  # (what is installed beforehand, whether the bootstrapper runs)
            ("nothing", None, None, True),
            ("a per-user Runtime", "per user", "121.0.2277.83", False),
            ("a machine-wide Runtime", "machine-wide", "121.0.2277.83", False),
            ("a per-user key without a version", "per user", "0.0.0.0", True),
            ("a Runtime older than the window needs", "per user", "109.0.1518.78", True),
            ("the oldest Runtime the window works with", "machine-wide", "110.0.1587.40", False),
        ]
        for label, where, version, runs in cases:
            with self.subTest(f"WebView2 Runtime: {label}"):
                for key in runtime_keys.values():
                    wine.delete_registry(key)
                if where:
                    wine.set_registry(runtime_keys[where], "pv", version)
                self.assertEqual(self.install(OPTIONS.installer_with_bootstrapper), 0)
                self.assertTrue(program.is_file())
                per_user = wine.registry(runtime_keys["per user"]) or {}
                if runs:
                    self.assertEqual(per_user.get("stand-in arguments"), "/silent /install")
                else:
                    self.assertNotIn("stand-in arguments", per_user)

    def test_chosen_folders(self):
        wine = self.wine
        cases = [  # (what the chosen folder holds, where the program goes)
            ("the user's own files", {"notes.txt": "mine", "htmlui/index.html": "my page"}, "Tivax"),
            ("nothing", {}, "."),
        ]
        for label, held, where in cases:
            with self.subTest(f"a chosen folder holding {label}"):
                chosen = wine.prefix / "drive_c/chosen"
                shutil.rmtree(chosen, ignore_errors=True)
                chosen.mkdir()
                for name, text in held.items():
                    (chosen / name).parent.mkdir(parents=True, exist_ok=True)
                    (chosen / name).write_text(text)
                self.assertEqual(self.install(folder=r"C:\chosen"), 0)
                target = (chosen / where).resolve()
                self.assertTrue((target / "tivax.exe").is_file())
                self.assertEqual(wine.windows_to_unix(self.entry()["InstallLocation"]).resolve(), target)
                for name, text in held.items():
                    self.assertEqual((chosen / name).read_text(), text)
                self.uninstall()
                self.assertEqual(files_under(chosen), sorted(held))
                self.assertEqual(chosen.exists(), bool(held))

    def test_page_file_names(self):
        wine, odd = self.wine, "htmlui/données/測試/Müller $HOME.js"
        self.assertEqual(self.install(OPTIONS.installer_odd_page), 0)
        self.assertEqual((wine.install_dir / odd).read_text(), "// Müller\n")
        self.assertIn(odd, installed_list(wine.install_dir))
        self.uninstall()
        self.assertFalse(wine.install_dir.exists())

    @staticmethod
    def running(text):
        """Whether a process's command line holds `text`."""
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if text.encode() in cmdline.read():
                        return True
            except OSError:
                continue
        return False

    @staticmethod
    def split_command(command):
        """A Windows command line of a quoted program and plain arguments."""
        match = re.fullmatch(r'"([^"]+)"\s*(.*)', command)
        return [match.group(1), *match.group(2).split()]


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("installer", "installer-with-bootstrapper", "installer-other-user", "installer-odd-page",
                   "running-program", "version", "wine", "wineserver", "prefix"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--certificate", default="", help="the signing certificate; empty: nothing is signed")
    parser.add_argument("--real-program", required=True, choices=("0", "1"))
    parser.add_argument("--program-file", action="append", default=[],
                        help="a file the installer puts beside tivax.exe")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.real_program = OPTIONS.real_program == "1"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
