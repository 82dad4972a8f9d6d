#!/bin/bash
# `make run`: boots the image built around the test kernel under QEMU (virt
# board, Cortex-A15, QEMU's own loader) and prints what the kernel received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
image=$root/build/zarvo-test.img
echo "Booting $image under qemu-system-arm -M virt -cpu cortex-a15"
QEMU_AUDIO_DRV=none timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 256 \
    -display none -monitor none -nic none -serial null \
    -semihosting-config enable=on,target=native -kernel "$image" 2>&1
