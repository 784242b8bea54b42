#!/usr/bin/env python3
"""The Windows programs as built: the exploit mitigations in their image
headers (objdump -p) and their Authenticode signatures (osslsigncode verify
against the build's certificate)."""
import argparse
import subprocess
import sys
import unittest

OPTIONS = None
MITIGATIONS = ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT", "TERMINAL_SERVICE_AWARE")


def dll_characteristics(program):
    """The names objdump lists under DllCharacteristics."""
    lines = subprocess.run([OPTIONS.objdump, "-p", program], capture_output=True, text=True, check=True).stdout
    names, inside = set(), False
    for line in lines.splitlines():
        if line.startswith("DllCharacteristics"):
            inside = True
        elif inside and line.startswith(("\t", " ")) and line.strip():
            names.add(line.strip())
        elif inside:
            break
    return names


def verify(program):
    result = subprocess.run([OPTIONS.osslsigncode, "verify", "-CAfile", OPTIONS.certificate, "-in", program],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class WindowsProgramsTest(unittest.TestCase):
    def test_mitigations(self):
        for program in OPTIONS.hardened:
            with self.subTest(program):
                self.assertLessEqual(set(MITIGATIONS), dll_characteristics(program))

    def test_signatures(self):
        if not OPTIONS.certificate:
            self.skipTest("this build signs nothing (TIVAX_TEST_SIGNING is off)")
        cases = [(program, True) for program in OPTIONS.signed] + [(program, False) for program in OPTIONS.unsigned]
        for program, signed in cases:
            with self.subTest(program):
                status, output = verify(program)
                if signed:
                    self.assertEqual(status, 0, output)
                    self.assertIn("Signature verification: ok", output)
                    self.assertIn("Tivax test signing (throw-away)", output)
                else:
                    self.assertNotEqual(status, 0, output)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--certificate", default="", help="the signing certificate; empty: nothing is signed")
    for option in ("hardened", "signed", "unsigned"):
        parser.add_argument(f"--{option}", action="append", default=[])
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
