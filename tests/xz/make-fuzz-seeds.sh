#!/bin/bash
# Seeds of the XZ fuzzer: small streams made by xz-utils with the settings the
# decoder accepts, one of each kind of chunk and block layout. Dictionaries
# stay at 1 MiB or less so that the fuzzer can compare with liblzma cheaply;
# text.xz keeps the default 8 MiB.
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
text | xzc --check=none --lzma2=preset=0,dict=64KiB > "$out/text-none.xz"
head -c 6000 "$arm" | xzc --check=crc32 --arm --lzma2=preset=9e,dict=1MiB > "$out/arm.xz"
head -c 3000 "$arm" | xz -9 --stdout | xzc --check=crc32 --arm --lzma2=preset=1 > "$out/stored.xz"
text | xzc --check=crc32 --lzma2=preset=6,dict=256KiB --threads=2 --block-size=2KiB > "$out/blocks.xz"
text | xzc --check=crc32 --lzma2=preset=6,dict=128KiB,lc=0,lp=2,pb=0 > "$out/lp2.xz"
