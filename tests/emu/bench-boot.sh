#!/bin/bash
# `make bench-boot`: instructions from reset to kernel entry under QEMU with
# an instruction-counting clock (one instruction per virtual nanosecond), read
# by the test kernel from the generic timer at its first instructions; per
# decompressed byte, beside a plain copy of the same size as the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
image=$root/build/zarvo-test.img
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
icount=(-icount shift=0,align=off,sleep=off)
qemu=(qemu-system-arm -M virt -cpu cortex-a15 -m 256 -display none -monitor none
      -nic none -serial null -semihosting-config enable=on,target=native)

report=$(QEMU_AUDIO_DRV=none timeout 120 "${qemu[@]}" "${icount[@]}" -kernel "$image" 2>&1 |
         grep '^ZARVO-TEST-KERNEL')
arm-none-eabi-gcc -nostdlib -Wl,-Ttext=0x40100000 -Wl,--no-warn-rwx-segments \
    "$root/tests/emu/copy_floor.S" -o "$work/copy.elf"
floor=$(QEMU_AUDIO_DRV=none timeout 120 "${qemu[@]}" "${icount[@]}" -kernel "$work/copy.elf" \
        -device loader,file="$image",addr=0x41000000,force-raw=on 2>&1 | grep '^COPY-FLOOR')

python3 - "$report" "$floor" "$image" <<'PY'
import struct, sys
rep = dict(f.split("=", 1) for f in sys.argv[1].split()[1:])
floor = dict(f.split("=", 1) for f in sys.argv[2].split()[1:])
data = open(sys.argv[3], "rb").read()
table = struct.unpack_from("<I", data, 0x38)[0]
size = struct.unpack_from("<I", data, struct.unpack_from("<I", data, table + 8)[0])[0]
freq = int(rep["cntfrq"], 0)
ticks = int(rep["cntvct_hi"], 0) << 32 | int(rep["cntvct_lo"], 0)
insns = ticks * 10**9 // freq
copy = int(floor["ticks"]) * 10**9 // int(floor["cntfrq"])
print("image %s: %d bytes, kernel %d bytes" % (sys.argv[3], len(data), size))
print("reset to kernel entry: %d instructions (%.1f per decompressed byte)" % (insns, insns / size))
print("plain copy of %d bytes: %d instructions (%.2f per byte): the floor" %
      (int(floor["bytes"]), copy, copy / int(floor["bytes"])))
PY
