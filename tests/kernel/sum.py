#!/usr/bin/python3
"""Stores in the test kernel's last word the checksum over all before it
(FNV-1a over little-endian words, as the kernel computes it)."""
import struct
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
assert len(data) % 4 == 0
h = 0x811c9dc5
for (w,) in struct.iter_unpack("<I", data[:-4]):
    h = ((h ^ w) * 0x01000193) & 0xffffffff
data[-4:] = struct.pack("<I", h)
with open(path, "wb") as f:
    f.write(data)
