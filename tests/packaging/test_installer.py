#!/usr/bin/env python3
"""Tests the Windows installer under Wine, in a fresh prefix of its own.

A silent install (files, shortcut, the entry in the list of installed apps,
the program's icon and version), the installed tivax.exe started to its
WebView2 check, a second install over the first, refusals with status 32
while a tivax.exe runs, the WebView2 Runtime detection and the packed-in
bootstrapper, and a silent uninstall that keeps the user's data.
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
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix.mkdir(parents=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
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

    def install(self, installer=None):
        return self.wine.run(installer or OPTIONS.installer, "/S").returncode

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

        with self.subTest("a second install upgrades in place"):
            stale = wine.install_dir / "htmlui/stale-from-an-older-page.js"
            stale.write_text("old")
            self.assertEqual(self.install(), 0)
            self.assertFalse(stale.exists())
            self.assertTrue((wine.install_dir / "htmlui/index.html").is_file())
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
            finally:
                running.kill()
                running.wait()
                wait_until(lambda: not self.running(self.temp.name), 30, "the running copy to end")
                marker.unlink(missing_ok=True)

        with self.subTest("the silent uninstall keeps the user's data"):
            result = wine.run(*self.split_command(self.entry()["QuietUninstallString"]))
            self.assertEqual(result.returncode, 0)
            wait_until(lambda: self.entry() is None and not wine.install_dir.exists(), 60, "the uninstaller to finish")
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
    for option in ("installer", "installer-with-bootstrapper", "running-program", "version", "wine", "wineserver",
                   "prefix"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--real-program", required=True, choices=("0", "1"))
    parser.add_argument("--program-file", action="append", default=[],
                        help="a file the installer puts beside tivax.exe")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.real_program = OPTIONS.real_program == "1"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
