#!/usr/bin/env bash
# Renders cash-drawer.mvg to a 256x256 RGBA PNG, kestrovane-cashdrawer.png (the desktop icon
# that installs put in the hicolor theme), and wraps it into kestrovane-cashdrawer.ico (one
# PNG-compressed 32-bit image, built into the program). Both are committed, so building does
# not need ImageMagick; run this after editing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 -background none mvg:cash-drawer.mvg -strip png32:"$tmp/icon.png"
python3 ./png-to-ico.py "$tmp/icon.png" kestrovane-cashdrawer.ico
cp "$tmp/icon.png" kestrovane-cashdrawer.png
echo "wrote kestrovane-cashdrawer.ico ($(stat -c %s kestrovane-cashdrawer.ico) bytes)"
