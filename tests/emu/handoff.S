// Stands for the EFI stub at its hand-over: calls the image's
// firmware_stub_handoff (the image placed at IMAGE, the entry's offset
// written at OFFSET_WORD by the test) with r0 = KERNEL, r1 = the device tree
// QEMU places at RAM start for a bare-metal program, r2 = its size; in
// supervisor mode with the MMU off.
	.syntax unified
	.arm

#include "handoff.inc"

	.text
	.global	_start
_start:
	call_firmware_stub_handoff
