// Where the hypervisor vector tables lie: each is kept in several copies so
// that one of them is on a 32-byte boundary wherever a loader put the image.
// For preprocessed assembly only.
#pragma once

// HVBAR ignores its low five bits, but a loader may place the image at any
// multiple of 4, and a move keeps that misalignment. So each table comes in
// HYP_VECTORS_COPIES copies, HYP_VECTORS_STRIDE bytes apart from a 32-byte
// boundary of the image: copy j lies 4 * j bytes past a 32-byte boundary of
// the image, and exactly one copy is aligned at run time.
#define HYP_VECTORS_COPIES 8
#define HYP_VECTORS_STRIDE 36

#ifdef __ASSEMBLER__
// HYP_VECTORS_ALIGNED reg, tmp: in: reg = run-time address of the first copy;
// out: reg = the copy on a 32-byte boundary. With n = the bytes from reg up
// to the next 32-byte boundary, that is copy n / 4, 36 * n / 4 = 9 * n bytes
// on. Changes tmp; no memory, no stack.
.macro HYP_VECTORS_ALIGNED reg, tmp
	.if	HYP_VECTORS_STRIDE != 36
	.error	"HYP_VECTORS_ALIGNED multiplies by 9 = HYP_VECTORS_STRIDE / 4"
	.endif
	rsb	\tmp, \reg, #0
	and	\tmp, \tmp, #31
	add	\reg, \reg, \tmp
	add	\reg, \reg, \tmp, lsl #3
.endm
#endif
