// Stands for the EFI stub at its hand-over: calls the image's
// firmware_stub_handoff (the image placed at IMAGE, the entry's offset
// written at OFFSET_WORD by the test) with r0 = KERNEL, r1 = the device tree
// QEMU places at RAM start for a bare-metal program, r2 = its size; in
// supervisor mode with the MMU off.
	.syntax unified
	.arm

#define IMAGE 0x41000000
#define OFFSET_WORD 0x40fff000
#define KERNEL 0x40408000
#define DTB 0x40000000
#define DTB_SIZE 0x100000

	.text
	.global	_start
_start:
	ldr	r3, =OFFSET_WORD
	ldr	r3, [r3]
	ldr	r4, =IMAGE
	add	r3, r3, r4
	ldr	r0, =KERNEL
	ldr	r1, =DTB
	ldr	r2, =DTB_SIZE
	mov	pc, r3
