#!/usr/bin/env bash
# Renders the application icons from logo.svg: square PNGs with a transparent
# surround (the wordmark is wider than tall), plus icon.icns from the PNGs.
# Needs librsvg2-bin (rsvg-convert), imagemagick (convert) and icnsutils (png2icns).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

square() { # size output
  local size=$1 out=$2
  rsvg-convert -w "$size" -h "$size" --keep-aspect-ratio logo.svg -o "$tmp/fit.png"
  convert "$tmp/fit.png" -background none -gravity center -extent "${size}x${size}" \
    -define png:color-type=6 -strip "$out"
}

square 32 32x32.png
square 128 128x128.png
square 256 128x128@2x.png

# icns takes 16, 32, 128, 256 and 512 px images of its own.
for s in 16 32 128 256 512; do square "$s" "$tmp/icon_$s.png"; done
png2icns icon.icns "$tmp"/icon_{16,32,128,256,512}.png >/dev/null
