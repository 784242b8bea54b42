#!/usr/bin/env python3
"""Tests packaging/macos/make-dmg.sh against a stand-in hdiutil on PATH.

The stand-in behaves as hdiutil does where the script depends on it: create
refuses an output file that exists already, a failed create may leave a
partial file behind, and verify fails for an image that is not whole. Each
call is written to a log, so a case sees how often create ran and whether the
image was verified.
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "macos" / "make-dmg.sh"

# create fails while the count in $FAKE_FAILURES_LEFT's file is above zero,
# leaving a partial image; verify fails when $FAKE_VERIFY_FAILS is set or
# the image is partial.
FAKE_HDIUTIL = r"""#!/usr/bin/env bash
echo "$*" >>"$FAKE_LOG"
command="$1"; shift
output="${@: -1}"
case "$command" in
  create)
    [ -e "$output" ] && { echo "hdiutil: create failed - File exists" >&2; exit 1; }
    left="$(cat "$FAKE_FAILURES_LEFT")"
    if [ "$left" -gt 0 ]; then
      echo $((left - 1)) >"$FAKE_FAILURES_LEFT"
      echo partial >"$output"
      echo "hdiutil: create failed - Resource busy" >&2
      exit 1
    fi
    echo whole >"$output" ;;
  verify)
    [ -z "${FAKE_VERIFY_FAILS:-}" ] && [ "$(cat "$output")" = whole ] || { echo "hdiutil: verify failed" >&2; exit 1; } ;;
  *) echo "unexpected hdiutil $command" >&2; exit 2 ;;
esac
"""

FAKE_DITTO = """#!/bin/sh
cp -R "$1" "$2"
"""


class MakeDmg(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="make-dmg-test."))
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        for name, text in (("hdiutil", FAKE_HDIUTIL), ("ditto", FAKE_DITTO)):
            tool = bin_dir / name
            tool.write_text(text)
            tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
        self.app = self.work / "Tivax.app"
        (self.app / "Contents" / "MacOS").mkdir(parents=True)
        (self.app / "Contents" / "MacOS" / "tivax").write_text("program")
        self.dmg = self.work / "Tivax.dmg"
        self.log = self.work / "hdiutil.log"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_LOG=str(self.log),
                        FAKE_FAILURES_LEFT=str(self.work / "failures-left"), TIVAX_DMG_ATTEMPTS="3",
                        TIVAX_DMG_PAUSE="0")
        self.env.pop("MACOS_SIGNING_IDENTITY", None)

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=True)

    def make(self, failures, verify_fails=False):
        (self.work / "failures-left").write_text(f"{failures}\n")
        env = dict(self.env, **({"FAKE_VERIFY_FAILS": "1"} if verify_fails else {}))
        run = subprocess.run(["bash", str(SCRIPT), str(self.app), str(self.dmg)], env=env,
                             capture_output=True, text=True, timeout=60)
        calls = self.log.read_text().splitlines() if self.log.exists() else []
        return run, [call.split()[0] for call in calls]

    def test_create_is_tried_again_from_nothing_and_the_image_verified(self):
        # (failures before create succeeds, whether the script succeeds, calls)
        cases = [
            (0, True, ["create", "verify"]),
            (2, True, ["create", "create", "create", "verify"]),
            (3, False, ["create", "create", "create"]),
        ]
        for failures, succeeds, calls in cases:
            with self.subTest(failures=failures):
                self.log.unlink(missing_ok=True)
                self.dmg.unlink(missing_ok=True)
                run, made = self.make(failures)
                self.assertEqual(made, calls, run.stderr)
                self.assertEqual(run.returncode == 0, succeeds, run.stderr)
                if succeeds:
                    self.assertEqual(self.dmg.read_text(), "whole\n")
                else:
                    self.assertIn("hdiutil create failed 3 times", run.stderr)

    def test_an_image_that_does_not_verify_fails_the_script(self):
        run, made = self.make(0, verify_fails=True)
        self.assertEqual(made, ["create", "verify"])
        self.assertNotEqual(run.returncode, 0)
        self.assertNotIn("make-dmg: " + str(self.dmg), run.stdout)

    def test_an_app_from_an_automation_build_is_refused(self):
        for marker in ("--automation", "--remote-debugging-port="):
            with self.subTest(marker=marker):
                (self.app / "Contents" / "MacOS" / "tivax").write_bytes(b"\0program\0" + marker.encode() + b"\0")
                run, made = self.make(0)
                self.assertEqual(run.returncode, 1)
                self.assertIn("is from an automation build, which is never packaged", run.stderr)
                self.assertEqual(made, [])
                self.assertFalse(self.dmg.exists())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
