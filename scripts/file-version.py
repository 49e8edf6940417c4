#!/usr/bin/env python3
"""Prints the file version (a.b.c.d) of a Windows program's VERSIONINFO resource: its VS_FIXEDFILEINFO,
found by its signature. Exit code 1 when the file has none."""
import struct
import sys

SIGNATURE = struct.pack("<I", 0xFEEF04BD)

data = open(sys.argv[1], "rb").read()
at = data.find(SIGNATURE)
if at < 0 or at % 4 != 0 or at + 16 > len(data):
    sys.exit(1)
version_ms, version_ls = struct.unpack_from("<II", data, at + 8)
print(f"{version_ms >> 16}.{version_ms & 0xFFFF}.{version_ls >> 16}.{version_ls & 0xFFFF}")
