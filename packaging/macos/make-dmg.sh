#!/usr/bin/env bash
# Makes the compressed disk image of a built tivax.app, with a link to
# /Applications beside it:   make-dmg.sh <tivax.app> <Tivax.dmg>
# With MACOS_SIGNING_IDENTITY set (a Developer ID Application identity in a
# keychain the caller has unlocked) the app is signed with it first, with the
# hardened runtime and a secure timestamp, and so is the image. Without it the
# app keeps the build's ad-hoc signature and the image is left unsigned.
set -euo pipefail

app="$1" dmg="$2"
identity="${MACOS_SIGNING_IDENTITY:-}"

if [ -n "$identity" ]; then
  codesign --force --options runtime --timestamp --sign "$identity" "$app"
  codesign --verify --strict --verbose=2 "$app"
else
  echo "make-dmg: no Developer ID identity given (MACOS_SIGNING_IDENTITY): the app keeps its ad-hoc signature"
fi

staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT
ditto "$app" "$staging/$(basename "$app")"
ln -s /Applications "$staging/Applications"
rm -f "$dmg"
hdiutil create -volname Tivax -srcfolder "$staging" -fs HFS+ -format UDZO -imagekey zlib-level=9 "$dmg"

if [ -n "$identity" ]; then
  codesign --force --timestamp --sign "$identity" "$dmg"
fi
echo "make-dmg: $dmg"
