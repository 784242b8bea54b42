#!/usr/bin/env python3
"""scripts/windows-test's ending, with the tools it drives stood in for: a
restore that fails makes the leg fail after building and testing the rest,
its line said last; TIVAX_NO_NUGET=1 leaves the window out and passes, saying
so last; the tests' own status comes through."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts/windows-test"
SDK_FAULT = "webview2-sdk: Microsoft.Web.WebView2 1.0.99.1: the NuGet registry cannot be reached at http://x: refused"


def stand_in(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


class WindowsTestEndingTest(unittest.TestCase):
    def run_leg(self, sdk_fails=False, tests_fail=False, no_nuget=False):
        with tempfile.TemporaryDirectory() as folder:
            tree = Path(folder)
            (tree / "scripts").mkdir()
            shutil.copy(SCRIPT, tree / "scripts")
            log = tree / "calls.log"
            stand_in(tree / "scripts/mingw-openssl", "echo /opt/openssl\n")
            stand_in(tree / "scripts/webview2-sdk", f'echo "$0" >>"{log}"\n' + (
                f'echo "webview2-sdk: restoring (one time)" >&2\necho "{SDK_FAULT}" >&2\nexit 1\n' if sdk_fails
                else "echo /opt/sdk\n"))
            stand_in(tree / "bin/cmake", f'echo "cmake $*" >>"{log}"\n')
            stand_in(tree / "bin/ctest", f'echo "ctest $*" >>"{log}"\n' + ("exit 8\n" if tests_fail else ""))
            stand_in(tree / "build/windows-cross/wine-run", "")
            stand_in(tree / "build/windows-automation/wine-run", "")
            environment = {**os.environ, "PATH": f"{tree / 'bin'}:/usr/bin:/bin"}
            environment.pop("TIVAX_NO_NUGET", None)
            if no_nuget:
                environment["TIVAX_NO_NUGET"] = "1"
            result = subprocess.run(["bash", tree / "scripts/windows-test"], env=environment, capture_output=True,
                                    text=True, timeout=60)
            return result, log.read_text() if log.exists() else ""

    def test_endings(self):
        cases = [  # (what, sdk fails, tests fail, TIVAX_NO_NUGET, status, the window built, the last line says)
            ("the SDK restored", False, False, False, 0, True, None),
            ("the SDK restored, a test fails", False, True, False, 8, True, None),
            ("the registry out of reach", True, False, False, 1, False, SDK_FAULT),
            ("the registry out of reach, a test fails", True, True, False, 1, False, SDK_FAULT),
            ("no access, said so", False, False, True, 0, False, "TIVAX_NO_NUGET=1: the WebView2 window"),
        ]
        for what, sdk_fails, tests_fail, no_nuget, status, window, last in cases:
            with self.subTest(what):
                result, calls = self.run_leg(sdk_fails, tests_fail, no_nuget)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn("-DTIVAX_WINDOW=" + ("ON" if window else "OFF"), calls)
                self.assertIn("ctest --preset windows-cross", calls, "the other units are tested either way")
                self.assertEqual("-DTIVAX_AUTOMATION=ON" in calls, window, "the automation build's case with the window")
                self.assertEqual("webview2-sdk" in calls, not no_nuget)
                if last:
                    self.assertIn(last, result.stderr.splitlines()[-1], result.stderr)
                if sdk_fails:
                    self.assertIn(SDK_FAULT, result.stderr.splitlines()[:-2], "said when it happens, too")


if __name__ == "__main__":
    unittest.main(verbosity=2)
