// Test loader: starts the boot image in user, system or abort mode, the way
// a boot loader under a debug monitor would. Never part of the image.
// QEMU runs it as the -kernel of -M virt (supervisor mode, r1 = machine
// type, r2 = device tree); the runner places the image and writes two
// words for it: LOADER_PARAMS = the image's address, then the entry mode.
// It answers the debug monitor's "enter supervisor mode" request (SVC
// 0x123456, r0 = 0x17), which QEMU does not serve, and passes every other
// semihosting request from user mode on to QEMU.
	.syntax unified
	.arm
	.arch	armv7-a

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
	orr	r6, r6, #0xc0			// IRQ and FIQ masked
	bic	r6, r6, #0x100
	mov	r0, #0
	msr	spsr_cxsf, r6
	mov	lr, r5
	movs	pc, lr				// into the image, in that mode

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
