#!/bin/sh
# Renders the committed PNGs from korvane.svg, so the build never needs an SVG renderer.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png korvane.svg --output "korvane-$size.png"
done
