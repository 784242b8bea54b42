#!/usr/bin/env bash
# Makes the compressed disk image of a built Tivax.app, with a link to
# /Applications beside it:   make-dmg.sh <Tivax.app> <Tivax.dmg>
# With MACOS_SIGNING_IDENTITY set (a Developer ID Application identity in a
# keychain the caller has unlocked) the app is signed with it first, with the
# hardened runtime and a secure timestamp, and so is the image. Without it the
# app keeps the build's ad-hoc signature and the image is left unsigned.
set -euo pipefail

app="$1" dmg="$2"
identity="${MACOS_SIGNING_IDENTITY:-}"

# An automation build (TIVAX_AUTOMATION) is for page tests and never shipped.
for program in "$app"/Contents/MacOS/*; do
  if LC_ALL=C grep -aq -e '--automation' -e '--remote-debugging-port=' "$program"; then
    echo "make-dmg: $program is from an automation build, which is never packaged" >&2
    exit 1
  fi
done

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
# hdiutil create fails now and then on a busy machine ("Resource busy"):
# tried a few times with a pause, each time from nothing.
attempts="${TIVAX_DMG_ATTEMPTS:-5}" pause="${TIVAX_DMG_PAUSE:-10}"
for attempt in $(seq "$attempts"); do
  rm -f "$dmg"
  if hdiutil create -volname Tivax -srcfolder "$staging" -fs HFS+ -format UDZO -imagekey zlib-level=9 "$dmg"; then
    break
  fi
  if [ "$attempt" -eq "$attempts" ]; then
    echo "make-dmg: hdiutil create failed $attempts times" >&2
    exit 1
  fi
  echo "make-dmg: hdiutil create failed (attempt $attempt of $attempts); trying again in $pause s" >&2
  sleep "$pause"
done
hdiutil verify "$dmg"

if [ -n "$identity" ]; then
  codesign --force --timestamp --sign "$identity" "$dmg"
fi
echo "make-dmg: $dmg"
