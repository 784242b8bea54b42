#!/usr/bin/python3
"""Makes the settings-file known answers in this folder.

An implementation independent of the shell's: Debian's python3-cryptography
for PBKDF2-HMAC-SHA256 and the primitives of the Fernet token, Python's json
module for both the plaintext and the document. Every input is fixed, so a
second run gives the same bytes; a change in any fixture is a change of the
settings-file format.

Run from anywhere, with Debian's python3 and python3-cryptography:
    /usr/bin/python3 tests/store/known_answers/make_fixtures.py
"""

import base64
import hashlib
import json
import pathlib
import struct
import sys

import cryptography
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives import hmac as crypto_hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HERE = pathlib.Path(__file__).resolve().parent

# A fixed test passphrase of 21 printable ASCII bytes, not the build's.
PASSPHRASE = b"tivax known answers!!"
ITERATIONS = 100000

CASES = [
    {
        "name": "null",
        "value": None,
        "salt": "000102030405060708090a0b0c0d0e0f",
        "iv": "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
        "time": 1718000000,  # 2024-06-10T06:13:20Z
    },
    {
        "name": "text",
        # Latin-1, two- and three-byte UTF-8, the ends of the basic plane,
        # astral characters (surrogate pairs), and what JSON must escape.
        "value": "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac \U0001F600 \U0001D11E"
                 " \u0080\u07ff\u0800\u2028\uffff \U00010000\U0010FFFF"
                 " \"quoted\" back\\slash /slash tab\t line\nreturn\r bell\x07 del\x7f nul\x00.",
        # base64url of this salt holds "-" and "_", which standard base64 spells "+" and "/".
        "salt": "fbffbffbffbffbffbffbffbffbffbfff",
        "iv": "00112233445566778899aabbccddeeff",
        "time": 1718000001,
    },
    {
        "name": "nested",
        "value": {
            "token": "eyJhbGciOiJIUzI1NiJ9.e30.signature",
            "servers": [
                {"host": "backup.example", "ports": [443, 8443], "primary": True},
                {"host": "mirror.example", "ports": [], "primary": False},
            ],
            "cl\u00e9 \U0001F511": {"depth": {"deeper": [[1, 2], [], [[None]]]}},
            "empty_object": {},
            "empty_array": [],
            "numbers": [0, -42, 0.25, -2.5, 9223372036854775807, -9223372036854775808, 18446744073709551615],
            "zeta": "members keep their order, not sorted",
            "alpha": "",
        },
        "salt": "5a5a5a5aa5a5a5a53c3c3c3cc3c3c3c3",
        "iv": "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "time": 1718000002,
    },
    {
        "name": "old",
        # 14 characters, so the plaintext is exactly one AES block and the
        # padding fills a whole second block.
        "value": "issued in 2001",
        "salt": "deadbeefcafebabe0123456789abcdef",
        "iv": "8899aabbccddeeff0011223344556677",
        "time": 1000000000,  # 2001-09-09T01:46:40Z
    },
]


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii")


def derive(salt: bytes) -> bytes:
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS).derive(PASSPHRASE)
    assert key == hashlib.pbkdf2_hmac("sha256", PASSPHRASE, salt, ITERATIONS, 32)
    return key


def fernet_token(key: bytes, plaintext: bytes, time: int, iv: bytes) -> bytes:
    """The token's text form, built from the primitives."""
    signing_key, encryption_key = key[:16], key[16:]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(encryption_key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    body = b"\x80" + struct.pack(">Q", time) + iv + ciphertext
    mac = crypto_hmac.HMAC(signing_key, hashes.SHA256())
    mac.update(body)
    token = base64.urlsafe_b64encode(body + mac.finalize())
    # The library's own Fernet agrees, both ways.
    fernet = Fernet(base64.urlsafe_b64encode(key))
    assert fernet._encrypt_from_parts(plaintext, time, iv) == token
    assert fernet.decrypt(token) == plaintext
    return token


def document(salt: bytes, token: bytes, line_end: str) -> bytes:
    # The layout as json.dump(..., indent=4) writes it to a text file, which
    # turns each "\n" into the system's line end; built by hand as well.
    members = {"salt": b64url(salt), "cypher": b64url(token)}
    text = json.dumps(members, indent=4).replace("\n", line_end)
    by_hand = ("{" + line_end + '    "salt": "' + members["salt"] + '",' + line_end + '    "cypher": "' + members["cypher"]
               + '"' + line_end + "}")
    assert text == by_hand
    assert len(members["salt"]) == 24 and members["salt"].endswith("==")
    return text.encode("ascii")


def write(name: str, data: bytes) -> None:
    (HERE / name).write_bytes(data)


def main() -> int:
    manifest_cases = []
    for case in CASES:
        salt, iv = bytes.fromhex(case["salt"]), bytes.fromhex(case["iv"])
        key = derive(salt)
        plaintext = json.dumps(case["value"], indent=4).encode("utf-8")  # ensure_ascii: ASCII only
        assert plaintext.isascii()
        token = fernet_token(key, plaintext, case["time"], iv)
        name = case["name"]
        files = {"value": f"{name}.value.json", "lf": f"{name}.lf.json", "crlf": f"{name}.crlf.json"}
        # The expected value as plain UTF-8 JSON, not in the escaped form the plaintext uses.
        write(files["value"], json.dumps(case["value"], indent=2, ensure_ascii=False).encode("utf-8") + b"\n")
        write(files["lf"], document(salt, token, "\n"))
        write(files["crlf"], document(salt, token, "\r\n"))
        manifest_cases.append({
            "name": name,
            "salt": case["salt"],
            "iv": case["iv"],
            "time": case["time"],
            "key": key.hex(),
            "plaintext_bytes": len(plaintext),
            **files,
        })
    manifest = {
        "about": "Settings-file known answers, made by make_fixtures.py with python3-cryptography "
                 f"{cryptography.__version__} on Python {sys.version.split()[0]}. Do not edit by hand.",
        "passphrase": PASSPHRASE.decode("ascii"),
        "passphrase_hex": PASSPHRASE.hex().upper(),
        "iterations": ITERATIONS,
        "cases": manifest_cases,
    }
    write("manifest.json", json.dumps(manifest, indent=2).encode("ascii") + b"\n")
    print(f"wrote {3 * len(CASES) + 1} files to {HERE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
