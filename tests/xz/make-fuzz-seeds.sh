#!/bin/bash
# Seeds of the XZ fuzzer: small streams made by xz-utils with the settings the
# decoder accepts, one of each kind of chunk and block layout.
# usage: make-fuzz-seeds.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
arm=/usr/lib/gcc/arm-none-eabi/12.2.1/libgcc.a
text() { seq 1 400 | sed 's/$/ the boot image is unpacked/'; }
xzc() { xz --format=xz --threads=1 "$@" --stdout; }

: | xzc --check=crc32 > "$out/empty.xz"
printf 'Z' | xzc --check=none > "$out/one-byte.xz"
text | xzc --check=crc32 -6 > "$out/text.xz"
text | xzc --check=none -0 > "$out/text-none.xz"
head -c 6000 "$arm" | xzc --check=crc32 --arm --lzma2=preset=9e > "$out/arm.xz"
head -c 3000 "$arm" | xz -9 --stdout | xzc --check=crc32 --arm --lzma2=preset=1 > "$out/stored.xz"
text | xzc --check=crc32 --threads=2 --block-size=2KiB > "$out/blocks.xz"
text | xzc --check=crc32 --lzma2=preset=6,lc=0,lp=2,pb=0 > "$out/lp2.xz"
