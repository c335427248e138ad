#!/usr/bin/env bash
# Makes the README's demo pictures in docs/ from a fresh `vorn demo` of BUILD (default build):
# the contact sheet at half size, reduced to a palette, and a few of the GIFs as they are.
# Needs oiiotool and pngquant (apt-get install openimageio-tools pngquant).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for tool in oiiotool pngquant; do
  command -v "$tool" >/dev/null || { echo "needs $tool: apt-get install openimageio-tools pngquant" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bin/vorn" demo --out "$out" -q
oiiotool "$out/contact_sheet.png" --resize 50% -o "$out/sheet.png"
pngquant --quality 40-85 --speed 1 --force --output docs/demo-contact-sheet.png "$out/sheet.png"
for d in kaleida page_turn twister tiler; do cp "$out/$d.gif" "docs/demo-$d.gif"; done
ls -l docs/demo-*
