#!/bin/bash
# Benchmark of the XZ decoder (not a test): builds a payload of about 15 MB of
# real 32-bit ARM code and data from the sections of armel libraries, packs it
# as the boot image does, and decodes it with this decoder and with liblzma's
# single-call decoder: MB/s of each, then instructions per output byte of each
# under callgrind and their ratio. Both are built for x86-64 at -O2.
#
# usage: xz-bench.sh HOST_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:?usage: xz-bench.sh HOST_BUILD_DIR}")/bench
mkdir -p "$work"
cd "$work"

payload_size=15000000
pkgs="libc6:armel libstdc++6:armel libssl3:armel libpython3.11:armel libsqlite3-0:armel libxml2:armel"

if [ ! -f payload.bin ]; then
    mkdir -p debs root
    if ! ls debs/*.deb >/dev/null 2>&1; then
        dpkg --print-foreign-architectures | grep -qx armel || { dpkg --add-architecture armel; apt-get update -q; }
        (cd debs && apt-get download -q $pkgs) || { apt-get update -q; (cd debs && apt-get download -q $pkgs); }
    fi
    for d in debs/*.deb; do dpkg -x "$d" root; done
    # Code, read-only data and data of every ARM shared object, largest
    # first, until the payload has its size.
    : > sections.bin
    find root -type f -name '*.so*' -size +100k -printf '%s %p\n' | sort -rn | while read -r _ f; do
        arm-none-eabi-objdump -f "$f" 2>/dev/null | grep -q 'elf32-littlearm' || continue
        arm-none-eabi-objcopy -O binary --only-section=.text --only-section=.rodata \
            --only-section=.data --only-section=.data.rel.ro "$f" part.bin 2>/dev/null || continue
        cat part.bin >> sections.bin
        [ "$(stat -c %s sections.bin)" -ge $payload_size ] && break
    done
    rm -f part.bin
    head -c $payload_size sections.bin > payload.bin
    rm -f sections.bin
fi
if [ ! -f payload.xz ] || [ payload.bin -nt payload.xz ]; then
    xz --format=xz --check=crc32 --arm --lzma2=preset=9e --threads=1 --stdout payload.bin > payload.xz
fi

g++ -std=c++20 -O2 -I"$root/xz" "$root"/xz/*.cpp "$root/tests/bench/xz_bench.cpp" -llzma -o xz_bench

echo "payload: $(stat -c %s payload.bin) bytes of armel sections, stream $(stat -c %s payload.xz) bytes"
./xz_bench payload.xz payload.bin both 5

# Instructions of the decoding call alone (not reading files or comparing).
ir() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$1" \
        --toggle-collect="run_$1*" ./xz_bench payload.xz payload.bin "$1" 1 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
size=$(stat -c %s payload.bin)
ir_zarvo=$(ir zarvo)
ir_liblzma=$(ir liblzma)
awk -v z="$ir_zarvo" -v l="$ir_liblzma" -v n="$size" 'BEGIN {
    printf "instructions per output byte (callgrind, x86-64): zarvo %.1f, liblzma %.1f, ratio zarvo/liblzma %.3f\n",
        z / n, l / n, z / l }'
