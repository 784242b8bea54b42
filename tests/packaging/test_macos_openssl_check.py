#!/usr/bin/env python3
"""Tests `scripts/macos-openssl --check` with stand-ins for the Mac's tools.

uname, brew, xcrun and otool on PATH answer as a Mac's do for the questions
the script asks; otool lists the archive members' LC_BUILD_VERSION with the
minimum macOS each case gives. The script must accept a build configured with
our libcrypto and its headers, built for the deployment target, and refuse
Homebrew's library or headers, an object built for a newer macOS, and a build
folder that was never configured.
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "macos-openssl"
TARGET = next(line.split('"')[1] for line in (ROOT / "CMakeLists.txt").read_text().splitlines()
              if line.startswith("set(CMAKE_OSX_DEPLOYMENT_TARGET"))

TOOLS = {
    "uname": '#!/bin/sh\ncase "$1" in -s) echo Darwin ;; -m) echo arm64 ;; *) echo Darwin ;; esac\n',
    "brew": "#!/bin/sh\necho '{\"formulae\": [{\"versions\": {\"stable\": \"3.9.9\"}, \"urls\": {\"stable\": "
            "{\"url\": \"https://example.invalid/openssl-3.9.9.tar.gz\", \"checksum\": \"00\"}}}]}'\n",
    "xcrun": '#!/bin/sh\necho "Apple clang version 17.0.0 (clang-1700.0.13.3)"\n',
    # Two archive members, each with its own minimum macOS.
    "otool": '#!/bin/sh\nfor minos in $FAKE_MINOS; do\n'
             '  printf "%s(member-%s.o):\\nLoad command 1\\n      cmd LC_BUILD_VERSION\\n  cmdsize 24\\n'
             ' platform 1\\n    minos %s\\n      sdk 15.0\\n" "$2" "$minos" "$minos"\ndone\n',
}


class MacosOpensslCheck(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="macos-openssl-test."))
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        for name, text in TOOLS.items():
            tool = bin_dir / name
            tool.write_text(text)
            tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TIVAX_CACHE=str(self.work / "cache"))
        self.ours = subprocess.run([str(SCRIPT), "--folder"], env=self.env, capture_output=True, text=True,
                                   check=True).stdout.strip()
        self.build = self.work / "build"
        self.build.mkdir()

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=True)

    def check(self, library, headers, minos):
        (self.build / "CMakeCache.txt").write_text(
            f"OPENSSL_CRYPTO_LIBRARY:FILEPATH={library}\nOPENSSL_INCLUDE_DIR:PATH={headers}\n")
        return subprocess.run([str(SCRIPT), "--check", str(self.build)], env=dict(self.env, FAKE_MINOS=minos),
                              capture_output=True, text=True, timeout=60)

    def test_only_our_libcrypto_built_for_the_target_passes(self):
        ours_lib, ours_inc = f"{self.ours}/lib/libcrypto.a", f"{self.ours}/include"
        brew_lib, brew_inc = "/opt/homebrew/lib/libcrypto.a", "/opt/homebrew/include"
        cases = [
            ("ours, built for the target", ours_lib, ours_inc, f"{TARGET} {TARGET}", None),
            ("ours, built for an older macOS", ours_lib, ours_inc, "10.13 10.13", None),
            ("Homebrew's library", brew_lib, ours_inc, TARGET, "takes libcrypto from '/opt/homebrew"),
            ("Homebrew's headers", ours_lib, brew_inc, TARGET, "takes OpenSSL's headers from '/opt/homebrew"),
            ("one object built for a newer macOS", ours_lib, ours_inc, f"{TARGET} 15.0", "is built for macOS 15.0"),
            ("no object says", ours_lib, ours_inc, "", "no object says which macOS"),
        ]
        for label, library, headers, minos, refusal in cases:
            with self.subTest(label):
                run = self.check(library, headers, minos)
                said = run.stdout + run.stderr
                if refusal is None:
                    self.assertEqual(run.returncode, 0, said)
                else:
                    self.assertNotEqual(run.returncode, 0, said)
                    self.assertIn(refusal, said)

    def test_a_build_folder_never_configured_is_refused(self):
        run = subprocess.run([str(SCRIPT), "--check", str(self.build)], env=self.env, capture_output=True, text=True,
                             timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("configure first", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
