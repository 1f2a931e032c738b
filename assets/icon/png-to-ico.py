#!/usr/bin/env python3
"""Wraps one 256x256 32-bit PNG into an ICO container: ICONDIR, one ICONDIRENTRY, the PNG."""
import struct
import sys

src, dst = sys.argv[1], sys.argv[2]
png = open(src, "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(src + ": not a PNG")
width, height = struct.unpack(">II", png[16:24])
if (width, height) != (256, 256):
    sys.exit(src + ": expected 256x256, got %dx%d" % (width, height))
header = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 = icon, one image
# Width and height 0 mean 256; no palette; one plane; 32 bits per pixel.
entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
with open(dst, "wb") as f:
    f.write(header + entry + png)
