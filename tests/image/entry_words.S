// A bare-metal launcher that executes the image's eight entry words in place
// (the image at IMAGE, the branch at offset 0x20 redirected back here) once
// with the Z flag set and once with it clear, and checks that no register
// and no flag changed. Reports through semihosting; exit status 0 = good.
	.syntax unified
	.arm
	.arch	armv7-a

#define IMAGE 0x41000000

	.text
	.global	_start
_start:
	ldr	sp, =stack_top
	// Offset 0x20: a branch back to `returned`.
	ldr	r0, =IMAGE + 0x20
	ldr	r1, =returned
	sub	r1, r1, r0
	sub	r1, r1, #8
	lsr	r1, r1, #2
	bic	r1, r1, #0xff000000
	orr	r1, r1, #0xea000000
	str	r1, [r0]
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// the instruction cache
	isb
	ldr	r0, =0x40000000			// Z set (N, C, V clear)
	bl	run_once
	ldr	r0, =0xb0000000			// N, C, V set, Z clear
	bl	run_once
	ldr	r6, =pass_text
	mov	r7, #0
	b	finish

// run_once: r0 = the flag bits to enter with. Fills every register with a
// known value, runs the entry words and compares.
run_once:
	ldr	r1, =saved_lr
	str	lr, [r1]
	ldr	r1, =flags
	str	r0, [r1]
	mrs	r1, cpsr
	bic	r1, r1, #0xf0000000
	orr	r1, r1, r0
	ldr	r2, =before
	ldr	r3, =0x10101010
	mov	r4, #0				// r0..r14 = (i + 1) * 0x10101010
1:	mul	r5, r3, r4
	add	r5, r5, r3
	str	r5, [r2, r4, lsl #2]
	add	r4, r4, #1
	cmp	r4, #15
	blo	1b
	str	r1, [r2, #60]			// CPSR
	msr	cpsr_f, r1
	ldmia	r2, {r0-r14}			// everything, flags already set
	ldr	pc, =IMAGE
returned:
	str	r0, after_r0			// PC-relative: no register spent
	mrs	r0, cpsr
	str	r0, after_cpsr
	adr	r0, after
	stmia	r0, {r0-r14}
	ldr	sp, =stack_top
	ldr	r0, after_r0
	ldr	r1, =after
	str	r0, [r1]
	ldr	r2, =before
	mov	r3, #0
2:	ldr	r4, [r2, r3, lsl #2]
	ldr	r5, [r1, r3, lsl #2]
	cmp	r4, r5
	bne	changed
	add	r3, r3, #1
	cmp	r3, #16
	blo	2b
	ldr	r1, =saved_lr
	ldr	pc, [r1]

changed:
	ldr	r6, =fail_text
	mov	r7, #1
finish:						// r6 = text, r7 = exit status
	mov	r1, r6
	mov	r0, #0x04			// SYS_WRITE0
	svc	#0x123456
	ldr	r1, =exit_block
	str	r7, [r1, #4]
	mov	r0, #0x20			// SYS_EXIT_EXTENDED
	svc	#0x123456
3:	b	3b

	.ltorg
	.balign	4
after:	.space	15 * 4
after_cpsr:
	.word	0
after_r0:
	.word	0

	.data
	.balign	4
before:	.space	16 * 4
saved_lr:
	.word	0
flags:	.word	0
exit_block:
	.word	0x20026, 0
pass_text:
	.asciz	"ENTRY-WORDS ok: no register or flag changed, Z set and Z clear\n"
fail_text:
	.asciz	"ENTRY-WORDS FAIL: a register or flag changed\n"

	.bss
	.balign	8
	.space	4096
stack_top:
