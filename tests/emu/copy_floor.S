// The floor for bench-boot: a plain copy of as many bytes as the boot image
// unpacks (its size word, found through the header and the size table of
// the image loaded at IMAGE), 32 bytes per step, timed with the generic
// timer. Prints "COPY-FLOOR bytes=N ticks=T cntfrq=F" through semihosting.
	.syntax unified
	.arm
	.arch	armv7ve

#define IMAGE 0x41000000
#define DEST 0x48000000

	.text
	.global	_start
_start:
	ldr	sp, =stack_top
	ldr	r4, =IMAGE
	ldr	r0, [r4, #0x38]			// the size table
	add	r0, r4, r0
	ldr	r0, [r0, #8]			// the size word's offset
	add	r0, r4, r0
	ldrb	r5, [r0]			// the decompressed size
	ldrb	r1, [r0, #1]
	orr	r5, r5, r1, lsl #8
	ldrb	r1, [r0, #2]
	orr	r5, r5, r1, lsl #16
	ldrb	r1, [r0, #3]
	orr	r5, r5, r1, lsl #24
	ldr	r6, =DEST
	add	r7, r4, r5
	isb
	mrrc	p15, 1, r10, r11, c14		// CNTVCT before
1:	ldmia	r4!, {r0-r3, r8, r9, r12, lr}
	stmia	r6!, {r0-r3, r8, r9, r12, lr}
	cmp	r4, r7
	blo	1b
	isb
	mrrc	p15, 1, r0, r1, c14		// CNTVCT after
	sub	r10, r0, r10
	mrc	p15, 0, r11, c14, c0, 0		// CNTFRQ
	ldr	r0, =text
	bl	put
	mov	r0, r5
	bl	put_dec
	ldr	r0, =text_ticks
	bl	put
	mov	r0, r10
	bl	put_dec
	ldr	r0, =text_freq
	bl	put
	mov	r0, r11
	bl	put_dec
	ldr	r0, =text_nl
	bl	put
	ldr	r1, =exit_block
	mov	r0, #0x20			// SYS_EXIT_EXTENDED, status 0
	svc	#0x123456
2:	b	2b

// put: r0 = NUL-terminated text to write (SYS_WRITE0).
put:
	mov	r1, r0
	mov	r0, #0x04
	svc	#0x123456
	bx	lr

// put_dec: r0 = number to write in decimal.
put_dec:
	push	{r4, lr}
	ldr	r1, =digits_end
	mov	r2, #0
	strb	r2, [r1]
	mov	r3, #10
3:	udiv	r2, r0, r3
	mls	r4, r2, r3, r0
	add	r4, r4, #'0'
	strb	r4, [r1, #-1]!
	movs	r0, r2
	bne	3b
	mov	r0, r1
	bl	put
	pop	{r4, pc}

	.data
exit_block:
	.word	0x20026, 0
text:	.asciz	"COPY-FLOOR bytes="
text_ticks:
	.asciz	" ticks="
text_freq:
	.asciz	" cntfrq="
text_nl:
	.asciz	"\n"
digits:	.space	12
digits_end:
	.byte	0
	.bss
	.balign	8
	.space	4096
stack_top:
