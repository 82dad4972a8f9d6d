// Hypervisor mode: the shim that the start-up installs when the image is
// entered in HYP mode, its two calls, and the vectors through which the
// kernel is entered in HYP mode again.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"
#include "zarvo/hyp_vectors.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

// The shim's call functions (r0 of the hypervisor call).
#define HVC_SET_VECTOR_BASE 0
#define HVC_RESTART_AT 1

// HYP_VECTOR_TABLES hvc, trap: the copies of a hypervisor vector table (see
// zarvo/hyp_vectors.h) whose slot 0x08 (hypervisor call in HYP mode)
// branches to hvc and slot 0x14 (hypervisor trap) to trap; "." makes a slot
// an endless loop, as every other slot is. A word of padding follows each
// copy. Placed on a 32-byte boundary of the image.
.macro HYP_VECTOR_TABLES hvc, trap
	.rept	HYP_VECTORS_COPIES
	b	.				// 0x00 not used
	b	.				// 0x04 undefined instruction
	b	\hvc				// 0x08 hypervisor call in HYP
	b	.				// 0x0c prefetch abort
	b	.				// 0x10 data abort
	b	\trap				// 0x14 hypervisor trap
	b	.				// 0x18 IRQ
	b	.				// 0x1c FIQ
	.space	HYP_VECTORS_STRIDE - 32
	.endr
.endm

	.section BOOT_SECTION_PROCESSOR, "ax"

// hyp_shim_setup: in HYP mode, puts the hypervisor controls into a neutral
// state and installs hyp_shim_vectors (the copy on a 32-byte boundary); in
// any other mode returns at once and touches no system register. Changes r4
// and r7 (outside HYP mode only r4) and the system registers; keeps every
// other register. No memory, no stack.
	.global	hyp_shim_setup
hyp_shim_setup:
	.arch	armv4
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	movne	pc, lr
	.arch	armv7-a
	.arch_extension virt
	adr	r4, hyp_shim_vectors
	HYP_VECTORS_ALIGNED r4, r7
	mcr	p15, 4, r4, c12, c0, 0		// HVBAR
	mov	r4, #0
	mcr	p15, 4, r4, c1, c1, 0		// HCR
	mov	r4, #(HCPTR_RES1 & 0xff00)	// HCPTR: no traps, reserved
	orr	r4, r4, #(HCPTR_RES1 & 0xff)	// bits as one
	mcr	p15, 4, r4, c1, c1, 2
	mov	r4, #0
	mcr	p15, 4, r4, c1, c1, 3		// HSTR
	mov	r4, #(HSCTLR_RES1 & 0xff000000)	// HSCTLR: HYP MMU and caches off,
	orr	r4, r4, #(HSCTLR_RES1 & 0x00ff0000)	// every control bit clear,
	orr	r4, r4, #(HSCTLR_RES1 & 0x0000ff00)	// the reserved bits as one
	orr	r4, r4, #(HSCTLR_RES1 & 0x000000ff)
	mcr	p15, 4, r4, c1, c0, 0
	mrc	p15, 4, r4, c1, c1, 1		// HDCR: keep HPMN only
	and	r4, r4, #0x1f
	mcr	p15, 4, r4, c1, c1, 1
	mrc	p15, 0, r4, c1, c0, 0		// SCTLR: CP15BEN on; ITD, SED,
	orr	r4, r4, #SCTLR_CP15BEN		// WXN and UWXN off
	bic	r4, r4, #((1 << 7) | (1 << 8))
	bic	r4, r4, #((1 << 19) | (1 << 20))
	mcr	p15, 0, r4, c1, c0, 0
	mrc	p15, 0, r4, c0, c0, 0		// VPIDR = MIDR
	mcr	p15, 4, r4, c0, c0, 0
	mrc	p15, 0, r4, c0, c0, 5		// VMPIDR = MPIDR
	mcr	p15, 4, r4, c0, c0, 5
	mrc	p15, 0, r4, c0, c1, 1		// ID_PFR1: GIC system registers?
	tst	r4, #0xf0000000
	moveq	pc, lr
	mrc	p15, 4, r7, c12, c9, 5		// ICC_HSRE |= SRE | Enable
	orr	r7, r7, #9
	mcr	p15, 4, r7, c12, c9, 5
	isb
	mrc	p15, 4, r7, c12, c9, 5
	tst	r7, #1				// SRE stayed set: ICH_HCR = 0
	movne	r7, #0
	mcrne	p15, 4, r7, c12, c11, 0
	mov	pc, lr

// hyp_shim_vectors: HYP vectors while the start-up runs in supervisor mode;
// only the hypervisor trap (a hypervisor call from supervisor mode) is live.
	.balign	32
	.global	hyp_shim_vectors
hyp_shim_vectors:
	HYP_VECTOR_TABLES ., hyp_shim_call_handler

// hyp_shim_call_handler: r0 = 0: HVBAR = r1, returns r0 = 0; r0 = 1:
// continues at r1 in HYP mode; any other r0: returns r0 = 0x0badca11.
// Changes no other register. Returns by exception return.
	.global	hyp_shim_call_handler
hyp_shim_call_handler:
	cmp	r0, #HVC_RESTART_AT
	moveq	pc, r1
	cmp	r0, #HVC_SET_VECTOR_BASE
	mcreq	p15, 4, r1, c12, c0, 0		// HVBAR
	ldrne	r0, =0x0badca11
	eret
	.ltorg

// hyp_call_set_vector_base: HVBAR = r0 through the shim's call. Changes r0
// and r1; no stack. Made in HYP mode with hyp_kernel_entry_vectors
// installed, the call is taken through their slot 0x08 and enters the
// kernel instead.
	.global	hyp_call_set_vector_base
hyp_call_set_vector_base:
	mov	r1, r0
	mov	r0, #HVC_SET_VECTOR_BASE
	hvc	#0
	mov	pc, lr

// hyp_call_restart_at: continues at r0 in HYP mode. Does not return.
	.global	hyp_call_restart_at
hyp_call_restart_at:
	mov	r1, r0
	mov	r0, #HVC_RESTART_AT
	hvc	#0
1:	b	1b

	.section BOOT_SECTION_BLOCK_HYP_VECTORS, "ax"

// hyp_kernel_entry_vectors: the start-up's last hypervisor call enters the
// kernel through these (the copy on a 32-byte boundary), in HYP mode: from
// supervisor mode through the trap slot, from HYP mode (firmware left the
// HYP MMU on) through slot 0x08.
	.balign	32
	.global	hyp_kernel_entry_vectors
hyp_kernel_entry_vectors:
	HYP_VECTOR_TABLES hyp_mmu_off_and_enter, jump_to_kernel

	.section BOOT_SECTION_BLOCK_HYP_MMU_OFF, "ax"

// hyp_mmu_off_and_enter: switches the HYP MMU and data cache off (the
// firmware left them on), then enters the kernel. Changes r0; no stack.
	.global	hyp_mmu_off_and_enter
hyp_mmu_off_and_enter:
	mrc	p15, 4, r0, c1, c0, 0		// HSCTLR
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	mcr	p15, 4, r0, c1, c0, 0
	isb
	b	jump_to_kernel
