#!/usr/bin/env python3
"""scripts/check-workflows on small workflows, each showing one fault (or none)."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts/check-workflows"
LINTER_MISSING = 77

VALID = """\
on: push
jobs:
  build:
    runs-on: {runner}
    steps:
      - uses: actions/checkout@v6
      - run: echo "${{{{ github.sha }}}}"
"""


class CheckWorkflowsTest(unittest.TestCase):
    def check(self, text, name="workflows/ci.yml"):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / name
            path.parent.mkdir(parents=True)
            path.write_text(text)
            result = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
            return result.returncode, result.stdout + result.stderr

    def test_cases(self):
        conflict = VALID.format(runner="ubuntu-latest").replace(
            "    steps:\n", "<<<<<<< HEAD\n    steps:\n=======\n    steps: []\n>>>>>>> main\n")
        cases = [  # (what, text, file name, whether it passes, what the output says)
            ("a valid workflow", VALID.format(runner="ubuntu-latest"), "workflows/ci.yml", True, "found nothing"),
            ("a hosted label newer than the linter", VALID.format(runner="macos-15-intel"), "workflows/ci.yml",
             True, "found nothing"),
            ("an unknown runner label", VALID.format(runner="macos-1"), "workflows/ci.yml", False, "[runner-label]"),
            ("merge-conflict markers", conflict, "workflows/ci.yml", False, "ci.yml:5: a merge-conflict marker"),
            ("an unknown context property", VALID.format(runner="ubuntu-latest").replace("github.sha", "github.shaa"),
             "workflows/ci.yml", False, "[expression]"),
            ("no jobs", "on: push\n", "workflows/ci.yml", False, "no jobs"),
            ("broken YAML in an action", "runs: [\n", "actions/x/action.yml", False, "not valid YAML"),
        ]
        for what, text, name, passes, said in cases:
            with self.subTest(what):
                status, output = self.check(text, name)
                if status == LINTER_MISSING:
                    self.skipTest("actionlint is not installed")
                self.assertEqual(status == 0, passes, output)
                self.assertIn(said, output)


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    # Without the linter only the cases it does not judge have run.
    sys.exit(1 if not result.wasSuccessful() else LINTER_MISSING if result.skipped else 0)
