#!/usr/bin/env python3
"""Configuring refuses an automation build (TIVAX_AUTOMATION) for the
product (the release passphrase) and together with packaging or signing,
each time naming why; with the development passphrase alone it goes past
that check.

    test_automation_refusals.py <cmake>
"""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
CMAKE = "cmake"
DEVELOPMENT = "74697661782D6465762D7061737370687261736521"
RELEASE = "52454C454153452D504153535048524153452D3031"  # any other value stands for the release passphrase


def configure(*settings):
    with tempfile.TemporaryDirectory(prefix="tivax-automation-configure-") as build:
        return subprocess.run([CMAKE, "-S", str(SOURCE), "-B", build, "-DTIVAX_AUTOMATION=ON", *settings],
                              capture_output=True, text=True, timeout=300)


class AutomationRefusals(unittest.TestCase):
    def test_refused_for_the_product_and_with_packaging_or_signing(self):
        cases = [
            ([f"-DTIVAX_CONFIG_PASSPHRASE={RELEASE}"], "TIVAX_AUTOMATION is refused for the product"),
            ([f"-DTIVAX_CONFIG_PASSPHRASE={DEVELOPMENT}", "-DTIVAX_LINUX_PACKAGE=ON"],
             "refused together with packaging or signing (TIVAX_LINUX_PACKAGE)"),
            ([f"-DTIVAX_CONFIG_PASSPHRASE={DEVELOPMENT}", "-DTIVAX_SIGN_COMMAND=sign", "-DTIVAX_TEST_SIGNING=ON"],
             "(TIVAX_SIGN_COMMAND, TIVAX_TEST_SIGNING)"),
            ([f"-DTIVAX_CONFIG_PASSPHRASE={DEVELOPMENT}", "-DTIVAX_CODESIGN_IDENTITY=-"], "(TIVAX_CODESIGN_IDENTITY)"),
            ([f"-DTIVAX_CONFIG_PASSPHRASE={DEVELOPMENT}", "-DTIVAX_WEBVIEW2_BOOTSTRAPPER=setup.exe"],
             "(TIVAX_WEBVIEW2_BOOTSTRAPPER)"),
        ]
        for settings, said in cases:
            with self.subTest(settings=settings):
                run = configure(*settings)
                self.assertNotEqual(run.returncode, 0, run.stdout[-2000:])
                self.assertIn(said, " ".join(run.stderr.split()))

    def test_the_development_passphrase_alone_goes_on(self):
        run = configure(f"-DTIVAX_CONFIG_PASSPHRASE={DEVELOPMENT}", "-DTIVAX_BUILD_TESTS=OFF")
        self.assertIn("Automation build:", run.stdout, run.stderr[-2000:])
        self.assertNotIn("TIVAX_AUTOMATION is refused", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        CMAKE = sys.argv.pop(1)
    unittest.main(verbosity=2)
