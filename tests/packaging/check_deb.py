#!/usr/bin/env python3
"""Checks the Debian package tivax-preview, installed the way a user would.

    check_deb.py build/linux-package/packages/tivax-preview_<version>_<arch>.deb [--compile-commands FILE]

Its contents and dependencies (dpkg-deb), the program's hardening (readelf
on the packaged program: PIE, full RELRO, stack protector, fortified libc
calls; with the build's compile_commands.json, every unit compiled with the
hardening flags, which covers what the binary cannot show), then an install
with apt-get, the command /usr/bin/tivax-preview started under Xvfb until
the page shipped in the package has loaded and called the bridge, a close
with status 0, and the package removed again, leaving nothing of it behind.
Needs root (or sudo).
The page is known to have loaded when the shell opens config.json for the
page: the shipped page asks py_get_token as it loads, and nothing else reads
that file.
"""
import ctypes
import os
import select
import struct
import json
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import harness  # noqa: E402

PACKAGE = "tivax-preview"
PROGRAM_FOLDER = Path("/usr/lib/tivax-preview")
COMMAND = Path("/usr/bin/tivax-preview")
EXPECTED_FILES = {
    "usr/bin/tivax-preview",
    "usr/lib/tivax-preview/tivax-preview",
    "usr/share/applications/tivax-preview.desktop",
    "usr/share/icons/hicolor/256x256/apps/tivax-preview.png",
}
DEB = None  # the package under test, from the command line
COMPILE_COMMANDS = None  # the build's compile_commands.json, when given
# What Debian builds every package with; -fPIE or -fPIC for PIE code.
HARDENING_COMPILE_FLAGS = ("-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection")
SUDO = [] if os.geteuid() == 0 else ["sudo"]
APT = SUDO + ["apt-get", "-o", "DPkg::Lock::Timeout=900", "-y", "-qq", "--no-install-recommends"]


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def installed():
    query = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return "ok installed" in query.stdout


class FileOpens:
    """Reports the names of files opened in one folder (inotify IN_OPEN)."""

    IN_OPEN = 0x20

    def __init__(self, folder):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_CLOEXEC)
        if self._fd < 0 or self._libc.inotify_add_watch(self._fd, os.fsencode(folder), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), f"cannot watch {folder}")

    def wait_for(self, name, timeout, still_running):
        def opened():
            if not still_running():
                raise AssertionError(f"the program ended before it opened {name}")
            if not select.select([self._fd], [], [], 0.2)[0]:
                return False
            data, names = os.read(self._fd, 65536), []
            while data:
                _, _, _, length = struct.unpack("iIII", data[:16])
                names.append(data[16:16 + length].rstrip(b"\0").decode())
                data = data[16 + length:]
            return name in names
        harness.wait_until(opened, timeout, f"the program to open {name}", interval=0)

    def close(self):
        os.close(self._fd)


class DebianPackageTest(unittest.TestCase):
    def test_package(self):
        with self.subTest("contents"):
            listing = run("dpkg-deb", "--contents", DEB).splitlines()
            paths = {line.split()[5].removeprefix("./") for line in listing if not line.startswith("d")}
            self.assertLessEqual(EXPECTED_FILES, paths)
            self.assertIn("usr/lib/tivax-preview/htmlui/index.html", paths)
            self.assertEqual({path for path in paths if not path.startswith("usr/lib/tivax-preview/htmlui/")},
                             EXPECTED_FILES)
            link = next(line for line in listing if " ./usr/bin/tivax-preview " in line)
            self.assertTrue(link.startswith("l") and link.endswith("-> ../lib/tivax-preview/tivax-preview"), link)
        with self.subTest("dependencies"):
            fields = run("dpkg-deb", "--field", DEB, "Package", "Depends")
            self.assertIn(f"Package: {PACKAGE}", fields)
            depends = fields.split("Depends:", 1)[1]
            for library in ("libc6", "libwebkit2gtk-4.1-0", "libssl3", "libstdc++6"):
                self.assertIn(library, depends)
            self.assertNotIn("-dev", depends)
            self.assertNotIn("libasan", depends)

        with self.subTest("hardening"):
            self.check_hardening()
        if COMPILE_COMMANDS:
            with self.subTest("hardening flags"):
                self.check_compile_flags()

        run(*APT, "install", str(Path(DEB).resolve()))
        try:
            self.assertTrue(installed())
            self.assertEqual(COMMAND.resolve(), PROGRAM_FOLDER / "tivax-preview")
            run("desktop-file-validate", "/usr/share/applications/tivax-preview.desktop")
            self.check_installed_program_loads_its_page()
        finally:
            run(*APT, "remove", PACKAGE)
        self.assertFalse(installed())
        self.assertFalse(COMMAND.exists() or COMMAND.is_symlink())
        self.assertFalse(PROGRAM_FOLDER.exists())

    def check_hardening(self):
        with tempfile.TemporaryDirectory() as unpacked:
            run("dpkg-deb", "--extract", DEB, unpacked)
            program = str(Path(unpacked, "usr/lib/tivax-preview/tivax-preview"))
            header, dynamic, segments, symbols = (run("readelf", "--wide", option, program)
                                                  for option in ("--file-header", "--dynamic", "--program-headers",
                                                                 "--dyn-syms"))
        imported = set(re.findall(r"\bUND (\w+)", symbols))
        fortified = {name for name in imported if re.fullmatch(r"__\w+_chk", name)} - {"__stack_chk_fail"}
        protections = {
            "PIE": re.search(r"Type:\s+DYN ", header) and re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic),
            "RELRO (-z relro)": "GNU_RELRO" in segments,
            "BIND_NOW (-z now)": re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic),
            "the stack protector": "__stack_chk_fail" in imported,
            "fortified libc calls (_FORTIFY_SOURCE)": fortified,
        }
        lacking = [name for name, present in protections.items() if not present]
        self.assertFalse(lacking, f"the packaged program lacks {', '.join(lacking)}")

    def check_compile_flags(self):
        commands = json.loads(Path(COMPILE_COMMANDS).read_text())
        self.assertTrue(commands, COMPILE_COMMANDS)
        for entry in commands:
            flags = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
            missing = [flag for flag in HARDENING_COMPILE_FLAGS if not any(f.startswith(flag) for f in flags)]
            if not {"-fPIE", "-fPIC"} & set(flags):
                missing.append("-fPIE")
            fortify = [flag for flag in flags if flag.startswith(("-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"))]
            if fortify[-1:] not in (["-D_FORTIFY_SOURCE=2"], ["-D_FORTIFY_SOURCE=3"]):
                missing.append("-D_FORTIFY_SOURCE=2 (or 3), last")
            self.assertFalse(missing, f"{entry['file']} is compiled without {' '.join(missing)}")

    def check_installed_program_loads_its_page(self):
        with harness.Display() as display, harness.Sandbox() as home:
            # An unreadable settings file: the page's read is answered with a
            # rejection, and the open is what tells the page has loaded.
            os.makedirs(home.app_data_path)
            Path(home.app_data_path, "config.json").write_text("not a settings file")
            opens = FileOpens(home.app_data_path)
            try:
                with harness.Shell(str(COMMAND), display, home) as shell:
                    shell.window(timeout=60)
                    opens.wait_for("config.json", 60, lambda: shell.process.poll() is None)
                    display.screenshot(home.path("installed.png"))
                    self.assertEqual(shell.close(), 0, shell.stderr)
                    self.assertEqual(shell.stdout.strip(), harness.STATUS_LINE)
                    self.assertNotIn("Cannot load", shell.stderr)
            finally:
                opens.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(f"usage: {sys.argv[0]} <tivax-preview .deb> [--compile-commands FILE] [unittest arguments]")
    DEB = sys.argv.pop(1)
    if sys.argv[1:2] == ["--compile-commands"]:
        COMPILE_COMMANDS = sys.argv[2]
        del sys.argv[1:3]
    unittest.main(verbosity=2)
