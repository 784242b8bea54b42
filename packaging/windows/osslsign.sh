#!/bin/sh
# osslsign.sh OSSLSIGNCODE CERTIFICATE KEY FILE: Authenticode-signs FILE in
# place (SHA-256), through a temporary file so a failed signing keeps FILE.
set -eu
trap 'rm -f "$4.signing"' EXIT
"$1" sign -certs "$2" -key "$3" -h sha256 -in "$4" -out "$4.signing" >/dev/null
mv -f "$4.signing" "$4"
