// Bare-metal test of the hypervisor shim (decompressor/hyp.S linked in
// alone): its set-up in HYP, supervisor and user mode and its call
// interface. Run on -M virt,virtualization=on, which starts it in HYP mode;
// linked at its run address. Ends QEMU through semihosting: status 0 when
// every check holds, else the number of the check that failed.
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#include "zarvo/boot_entry.h"
#include "zarvo/cp15.h"
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

// CHECK n, cond: fails with status n unless the flags satisfy cond.
.macro CHECK n, cond
	mov	r12, #\n
	b\cond	1f
	b	fail
1:
.endm

	.text
	.global	_start
_start:
	ldr	sp, =stack_top
	// In HYP mode the set-up installs the shim's vectors.
	bl	hyp_shim_setup
	mrc	p15, 4, r0, c12, c0, 0		// HVBAR
	ldr	r1, =hyp_shim_vectors
	cmp	r0, r1
	CHECK	1, eq
	// Down to supervisor mode, as the start-up does.
	mov	r0, #(PSR_A_BIT | PSR_SVC_MASKED)
	msr	spsr_cxsf, r0			// SPSR_hyp (the current mode's)
	adr	r0, in_svc
	msr	ELR_hyp, r0
	eret

in_svc:
	// Outside HYP mode the set-up changes no system register and keeps
	// r0-r3: with CP15BEN cleared first, it must stay clear.
	mrc	p15, 0, r5, c1, c0, 0
	bic	r5, r5, #SCTLR_CP15BEN
	mcr	p15, 0, r5, c1, c0, 0
	isb
	bl	setup_keeps_r0_r3
	CHECK	2, eq
	mrc	p15, 0, r6, c1, c0, 0
	cmp	r6, r5
	CHECK	3, eq

	// The same in user mode, where a system-register access would be
	// undefined: r0-r3 kept, SCTLR unchanged. The supervisor call brings
	// the test back to supervisor mode through user_vectors.
	adr	r6, user_vectors
	mcr	p15, 0, r6, c12, c0, 0		// VBAR
	isb
	cps	#PSR_MODE_USR
	bl	setup_keeps_r0_r3		// r9: still in user mode?
	moveq	r10, #1				// r10 = 1: r0-r3 kept
	movne	r10, #0
	svc	#0
back_in_svc:
	and	r9, r9, #PSR_MODE_MASK
	cmp	r9, #PSR_MODE_USR
	CHECK	12, eq
	cmp	r10, #1
	CHECK	13, eq
	mrc	p15, 0, r6, c1, c0, 0
	cmp	r6, r5
	CHECK	14, eq

	// Function 0: HVBAR = r1, returns 0 in supervisor mode.
	adr	r0, test_vectors
	bl	hyp_call_set_vector_base
	cmp	r0, #0
	CHECK	4, eq
	mrs	r6, cpsr
	and	r6, r6, #PSR_MODE_MASK
	cmp	r6, #PSR_MODE_SVC
	CHECK	5, eq

	// Any other function: 0x0badca11, nothing else changed.
	mov	r0, #2
	ldr	r1, =0x55555555
	ldr	r2, =0x66666666
	hvc	#0
	ldr	r6, =0x0badca11
	cmp	r0, r6
	CHECK	6, eq
	ldr	r6, =0x55555555
	cmp	r1, r6
	ldreq	r6, =0x66666666
	cmpeq	r2, r6
	CHECK	7, eq

	// Function 1: continues at r1 in HYP mode; HVBAR is still what
	// function 0 set, untouched by the unknown call.
	adr	r0, in_hyp
	bl	hyp_call_restart_at
	mov	r12, #8				// hyp_call_restart_at returned
	b	fail

in_hyp:
	mrs	r6, cpsr
	and	r6, r6, #PSR_MODE_MASK
	cmp	r6, #PSR_MODE_HYP
	CHECK	9, eq
	mrc	p15, 4, r0, c12, c0, 0
	adr	r1, test_vectors
	cmp	r0, r1
	CHECK	10, eq
	mov	r12, #0
fail:
	adr	r1, exit_block
	str	r12, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#SEMIHOSTING_SVC
2:	b	2b

// setup_keeps_r0_r3: calls hyp_shim_setup with a pattern in r0-r3; returns
// with Z set when the pattern is still there, and r9 = CPSR after the call.
// Changes r0-r4, r6, r7, r9 and r11; no stack.
setup_keeps_r0_r3:
	mov	r11, lr
	ldr	r0, =0x11111111
	ldr	r1, =0x22222222
	ldr	r2, =0x33333333
	ldr	r3, =0x44444444
	bl	hyp_shim_setup
	mrs	r9, cpsr
	ldr	r6, =0x11111111
	cmp	r0, r6
	ldreq	r6, =0x22222222
	cmpeq	r1, r6
	ldreq	r6, =0x33333333
	cmpeq	r2, r6
	ldreq	r6, =0x44444444
	cmpeq	r3, r6
	mov	pc, r11

// Vectors for the user-mode call: its supervisor call continues the test;
// any other exception (an undefined instruction in the set-up) fails.
	.balign	32
user_vectors:
	b	user_exception
	b	user_exception
	b	back_in_svc
	.rept	5
	b	user_exception
	.endr
user_exception:
	mov	r12, #15
	b	fail

// Another vector table whose hypervisor-trap slot serves the shim's calls.
	.balign	32
test_vectors:
	.rept	5
	b	.
	.endr
	b	hyp_shim_call_handler
	b	.
	b	.

// The shim's kernel-entry vectors lead here; nothing in this test goes there.
	.global	jump_to_kernel
jump_to_kernel:
	mov	r12, #11
	b	fail

	.ltorg
	.balign	4
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT, 0
	.balign	8
	.space	512
stack_top:
