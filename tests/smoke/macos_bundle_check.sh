#!/usr/bin/env bash
# Checks a built Tivax.app: macos_bundle_check.sh <Tivax.app> <page folder> <deployment target>
# The bundle is Tivax.app with the executable tivax; Info.plist is valid and
# names the deployment target, the executable was built for it, loads no
# Homebrew library and links AppKit and WebKit weakly,
# the ad-hoc hardened-runtime signature verifies strictly and carries no
# entitlement that weakens it (DYLD_* stay ignored), and the bundle's
# htmlui is exactly the page folder.
set -euo pipefail

app="$1" page="$2" target="$3"
plist="$app/Contents/Info.plist"
exe="$app/Contents/MacOS/tivax"

plutil -lint "$plist"
# Finder shows the folder's name; the guard counts processes named tivax.
[ "$(basename "$app")" = Tivax.app ] || { echo "the bundle is $(basename "$app"), not Tivax.app"; exit 1; }
[ "$(plutil -extract CFBundleExecutable raw "$plist")" = tivax ] || { echo "CFBundleExecutable is not tivax"; exit 1; }
minimum="$(plutil -extract LSMinimumSystemVersion raw "$plist")"
echo "LSMinimumSystemVersion $minimum"
[ "$minimum" = "$target" ]

built_for="$(otool -l "$exe" | awk '/cmd LC_BUILD_VERSION/ {found = 1} found && $1 == "minos" {print $2; exit}')"
echo "LC_BUILD_VERSION minos $built_for"
[ "$built_for" = "$target" ]

otool -L "$exe"
if otool -L "$exe" | tail -n +2 | grep -E '/opt/homebrew|/usr/local|libcrypto|libssl'; then
  echo "The executable loads a Homebrew or OpenSSL library"; exit 1
fi
loads="$(otool -l "$exe" | awk '$1 == "cmd" {cmd = $2} $1 == "name" {print cmd, $2}')"
echo "$loads"
for framework in AppKit WebKit; do
  grep -q "^LC_LOAD_WEAK_DYLIB .*/$framework.framework/" <<<"$loads" || { echo "$framework is not weak-linked"; exit 1; }
  if grep -q "^LC_LOAD_DYLIB .*/$framework.framework/" <<<"$loads"; then echo "$framework is also linked strongly"; exit 1; fi
done

codesign --verify --strict --verbose=2 "$app"
details="$(codesign --display --verbose=2 "$app" 2>&1)"
echo "$details"
grep -q "Signature=adhoc" <<<"$details"
grep -Eq "flags=.*runtime" <<<"$details"
# The hardened runtime ignores DYLD_* only without entitlements that undo it.
entitlements="$(codesign --display --entitlements - "$app" 2>/dev/null || true)"
if grep -Eq 'allow-dyld-environment-variables|disable-library-validation|get-task-allow|allow-unsigned-executable-memory' <<<"$entitlements"; then
  echo "The signature carries an entitlement that weakens the hardened runtime"; exit 1
fi

diff -r "$page" "$app/Contents/Resources/htmlui"
echo "bundle ok"
