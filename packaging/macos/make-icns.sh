#!/bin/sh
# Makes the bundle's .icns from the square source image with Apple's tools:
#   make-icns.sh SIPS ICONUTIL SOURCE.png OUTPUT.icns
# The source is 512 pixels, so the set stops at 512 (256@2x); nothing is scaled up.
set -eu
sips=$1 iconutil=$2 source=$3 output=$4
set_dir="${output%.icns}.iconset"
rm -rf "$set_dir"
mkdir -p "$set_dir"
for side in 16 32 128 256; do
  "$sips" -z "$side" "$side" "$source" --out "$set_dir/icon_${side}x${side}.png" >/dev/null
  double=$((side * 2))
  "$sips" -z "$double" "$double" "$source" --out "$set_dir/icon_${side}x${side}@2x.png" >/dev/null
done
"$sips" -z 512 512 "$source" --out "$set_dir/icon_512x512.png" >/dev/null
"$iconutil" -c icns "$set_dir" -o "$output"
rm -rf "$set_dir"
