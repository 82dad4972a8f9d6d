// Test loader: starts the boot image in user, system or abort mode, the way
// a boot loader under a debug monitor would, or in hypervisor mode with the
// hypervisor controls left in a state that the shim must undo. Never part of
// the image. QEMU runs it as the -kernel of -M virt (supervisor mode, or
// hypervisor mode with virtualization=on; r1 = machine type, r2 = device
// tree); the runner places the image and writes two words for it:
// LOADER_PARAMS = the image's address, then the entry mode.
// It answers the debug monitor's "enter supervisor mode" request (SVC
// 0x123456, r0 = 0x17), which QEMU does not serve, and passes every other
// semihosting request from user mode on to QEMU.
	.syntax unified
	.arm
	.arch	armv7-a

#include "zarvo/boot_entry.h"
#include "zarvo/cp15.h"

#define LOADER_PARAMS 0x40001000
#define SEMIHOSTING_SVC 0x123456
#define ENTER_SVC 0x17
#define SYS_EXIT 0x18
#define ADP_STOPPED_RUNTIME_ERROR 0x20023

	.section .text.entry, "ax"

// _start: vectors, stack, then the image in the requested mode with IRQ and
// FIQ masked, r0 = 0 and r1, r2 as QEMU passed them.
	.global	_start
_start:
	adr	r4, vectors
	mcr	p15, 0, r4, c12, c0, 0		// VBAR
	isb
	adrl	sp, stack_top
	ldr	r4, =LOADER_PARAMS
	ldr	r5, [r4]			// the image
	ldr	r6, [r4, #4]			// the entry mode
	cmp	r6, #PSR_MODE_HYP
	beq	enter_hyp
	orr	r6, r6, #0xc0			// IRQ and FIQ masked
	bic	r6, r6, #0x100
	mov	r0, #0
	msr	spsr_cxsf, r6
	mov	lr, r5
	movs	pc, lr				// into the image, in that mode

// Values that hyp_shim_setup must not leave: each differs from QEMU's reset
// value and from what the set-up writes, and none stops the boot if left.
#define HCR_LEFT ((1 << 19) | (1 << 5) | (1 << 4) | (1 << 3))  // TSC, AMO, IMO, FMO
#define HCPTR_LEFT ((1 << 11) | (1 << 10))  // TCP11, TCP10: no VFP at PL1
#define HSTR_LEFT (1 << 15)                 // T15: CP15 c15 trapped
#define HDCR_LEFT 0xee0  // TDRA, TDOSA, TDA, TPM, TPMCR, HPME: above HPMN
#define SCTLR_LEFT_LOW ((1 << 8) | (1 << 7))
#define SCTLR_LEFT_HIGH ((1 << 20) | (1 << 19))
#define ICC_HSRE_ENABLE (1 << 3)

// enter_hyp: in hypervisor mode (else fails), leaves HCR, HCPTR, HSTR,
// HSCTLR (I-cache on, CP15BEN), HDCR above HPMN, SCTLR's bits 7, 8, 19 and
// 20, VPIDR and VMPIDR (one bit off the real IDs) and, with the GIC system
// registers, ICC_HSRE.Enable clear and ICH_HCR.En set; then enters the image
// in hypervisor mode with r0 = 0 and r1, r2 as QEMU passed them.
enter_hyp:
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	bne	fail
	ldr	r4, =HCR_LEFT
	mcr	p15, 4, r4, c1, c1, 0		// HCR
	mov	r4, #HCPTR_LEFT
	mcr	p15, 4, r4, c1, c1, 2		// HCPTR
	mov	r4, #HSTR_LEFT
	mcr	p15, 4, r4, c1, c1, 3		// HSTR
	ldr	r4, =(HSCTLR_I | HSCTLR_CP15BEN)
	mcr	p15, 4, r4, c1, c0, 0		// HSCTLR
	mrc	p15, 4, r4, c1, c1, 1
	orr	r4, r4, #HDCR_LEFT
	mcr	p15, 4, r4, c1, c1, 1		// HDCR
	mrc	p15, 0, r4, c1, c0, 0
	orr	r4, r4, #SCTLR_LEFT_LOW
	orr	r4, r4, #SCTLR_LEFT_HIGH
	mcr	p15, 0, r4, c1, c0, 0		// SCTLR
	mrc	p15, 0, r4, c0, c0, 0
	eor	r4, r4, #1
	mcr	p15, 4, r4, c0, c0, 0		// VPIDR = MIDR with revision + 1
	mrc	p15, 0, r4, c0, c0, 5
	eor	r4, r4, #1
	mcr	p15, 4, r4, c0, c0, 5		// VMPIDR = MPIDR, other CPU number
	mrc	p15, 0, r4, c0, c1, 1		// ID_PFR1: GIC system registers?
	tst	r4, #0xf0000000
	beq	1f
	mrc	p15, 4, r4, c12, c9, 5
	bic	r4, r4, #ICC_HSRE_ENABLE
	mcr	p15, 4, r4, c12, c9, 5		// ICC_HSRE
	isb
	mov	r4, #1
	mcr	p15, 4, r4, c12, c11, 0		// ICH_HCR: En
1:	isb
	mov	r0, #0
	mov	pc, r5

// The vectors: supervisor calls are served; any other exception ends the
// emulator with a failure status at once.
	.balign	32
vectors:
	b	fail				// reset
	b	fail				// undefined instruction
	b	svc_handler			// supervisor call
	b	fail				// prefetch abort
	b	fail				// data abort
	b	fail				// not used
	b	fail				// IRQ
	b	fail				// FIQ

// svc_handler: SVC 0x123456 with r0 = 0x17 continues after the call in
// supervisor mode, IRQ and FIQ masked, every register kept. Other
// semihosting calls are made again from here, where QEMU serves them, and
// return to the caller's mode. Anything else fails.
svc_handler:
	push	{r12}
	ldr	r12, [lr, #-4]
	bic	r12, r12, #0xff000000
	sub	r12, r12, #(SEMIHOSTING_SVC & 0xff0000)
	sub	r12, r12, #(SEMIHOSTING_SVC & 0xff00)
	cmp	r12, #(SEMIHOSTING_SVC & 0xff)
	bne	fail
	pop	{r12}
	cmp	r0, #ENTER_SVC
	bne	1f
	msr	cpsr_c, #0xd3
	bx	lr
1:	svc	#SEMIHOSTING_SVC
	movs	pc, lr

fail:
	mov	r0, #SYS_EXIT
	ldr	r1, =ADP_STOPPED_RUNTIME_ERROR
	svc	#SEMIHOSTING_SVC
1:	b	1b

	.ltorg
	.balign	8
	.space	1024
stack_top:
