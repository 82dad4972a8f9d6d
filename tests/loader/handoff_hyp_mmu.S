// Stands for UEFI firmware that runs in hypervisor mode with its HYP MMU on
// at the hand-over (the case "handoff launcher=..."): switches the HYP MMU,
// data and instruction caches on over an identity map, sets HSCTLR.TE
// (exceptions in Thumb state, which the hand-over must clear) and clears
// HSCTLR.CP15BEN (CP15 barriers in HYP mode disabled, which the hand-over
// must enable before its first one), then calls
// the image's firmware_stub_handoff like tests/emu/handoff.S. Never part of
// the image.
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#include "../emu/handoff.inc"
#include "../../include/zarvo/cp15.h"

// Long-descriptor blocks of 1 GiB: attribute index 0 normal write-back
// memory, index 1 device memory; access flag set, inner shareable.
#define BLOCK_NORMAL ((1 << 10) | (3 << 8) | (0 << 2) | 1)
#define BLOCK_DEVICE ((1 << 10) | (1 << 2) | 1)
#define HMAIR0_VALUE 0x000000ff
#define HTCR_VALUE ((1 << 31) | (3 << 12) | (1 << 10) | (1 << 8))
#define HSCTLR_ON (HSCTLR_M | HSCTLR_C | HSCTLR_I)  // MMU, D and I caches

	.text
	.global	_start
_start:
	ldr	r0, =HMAIR0_VALUE
	mcr	p15, 4, r0, c10, c2, 0		// HMAIR0
	ldr	r0, =HTCR_VALUE
	mcr	p15, 4, r0, c2, c0, 2		// HTCR: 32-bit input, table walks cached
	adr	r0, hyp_table
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		// HTTBR
	mcr	p15, 4, r1, c8, c7, 0		// TLBIALLH
	dsb
	isb
	mrc	p15, 4, r0, c1, c0, 0
	ldr	r1, =(HSCTLR_ON | HSCTLR_TE)
	orr	r0, r0, r1
	bic	r0, r0, #HSCTLR_CP15BEN
	mcr	p15, 4, r0, c1, c0, 0		// HSCTLR: MMU and caches on
	isb

	call_firmware_stub_handoff

	.ltorg
	.balign	32
hyp_table:
	.word	0x00000000 | BLOCK_DEVICE, 0	// flash and devices
	.word	0x40000000 | BLOCK_NORMAL, 0	// RAM
	.word	0x80000000 | BLOCK_NORMAL, 0
	.word	0xc0000000 | BLOCK_NORMAL, 0
