#!/usr/bin/env bash
# Checks a disk image made by make-dmg.sh:   check-dmg.sh <Tivax.dmg> <version>
# It holds Tivax.app and a link to /Applications; the app's versions are the
# project's, its icon is there and readable by iconutil, and its signature
# verifies, with the hardened runtime and no entitlement that weakens it.
set -euo pipefail

dmg="$1" version="$2"
hdiutil verify "$dmg"
mount="$(mktemp -d)"
hdiutil attach "$dmg" -nobrowse -readonly -mountpoint "$mount" >/dev/null
trap 'hdiutil detach "$mount" >/dev/null || hdiutil detach -force "$mount" >/dev/null; rmdir "$mount"' EXIT

ls -la "$mount"
[ "$(readlink "$mount/Applications")" = /Applications ] || { echo "no link to /Applications"; exit 1; }
app="$mount/Tivax.app"
plist="$app/Contents/Info.plist"
for key in CFBundleShortVersionString CFBundleVersion; do
  value="$(plutil -extract "$key" raw "$plist")"
  echo "$key $value"
  [ "$value" = "$version" ] || { echo "$key is $value, not $version"; exit 1; }
done
icon="$(plutil -extract CFBundleIconFile raw "$plist")"
iconset="$(mktemp -d)/tivax.iconset"
iconutil --convert iconset --output "$iconset" "$app/Contents/Resources/$icon.icns"
ls "$iconset"
codesign --verify --strict --verbose=2 "$app"
# Signed or ad hoc, the app runs under the hardened runtime (DYLD_* ignored),
# with no entitlement that would undo it.
grep -Eq "flags=.*runtime" <<<"$(codesign --display --verbose=2 "$app" 2>&1)" || { echo "no hardened runtime"; exit 1; }
entitlements="$(codesign --display --entitlements - "$app" 2>/dev/null || true)"
if grep -Eq 'allow-dyld-environment-variables|disable-library-validation|get-task-allow|allow-unsigned-executable-memory' <<<"$entitlements"; then
  echo "The signature carries an entitlement that weakens the hardened runtime"; exit 1
fi
echo "disk image ok"
