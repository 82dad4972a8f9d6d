#!/usr/bin/python3
"""Writes the test kernel's filler: MiBs of ARM-code-like words and random
bytes, so that the decoder does real work and a short or damaged unpack is
caught. Deterministic (fixed seed)."""
import random
import struct
import sys

rng = random.Random(0x5a52)
out = bytearray()
# Code-like: instruction words from a few templates with varying fields, and
# branches with nearby targets (what the ARM branch converter is for).
templates = [0xe5900000, 0xe5800000, 0xe0800000, 0xe1a00000, 0xe3500000,
             0xe92d4000, 0xe8bd8000, 0xe2800000, 0xe1500000, 0x0a000000]
for i in range(3 * 1024 * 1024 // 4):
    if rng.random() < 0.12:
        word = 0xeb000000 | (rng.randrange(-4096, 4096) - i) & 0xffffff
    else:
        word = rng.choice(templates) | rng.randrange(16) << 16 | \
            rng.randrange(16) << 12 | rng.randrange(256)
    out += struct.pack("<I", word)
out += rng.randbytes(512 * 1024)
out += bytes(256 * 1024)
out += b"zarvo test kernel " * 4096
with open(sys.argv[1], "wb") as f:
    f.write(out)
