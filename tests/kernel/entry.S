// The test kernel's entry: records what the kernel received before anything
// changes it, then runs the report on a stack of its own.
// Built for ARMv4 so that it runs on every core; position-independent.
	.syntax unified
	.arm
	.section .text.entry, "ax"

// _start: r0-r2 as the decompressor passed them. Records r0, r1, r2, CPSR,
// SCTLR, HSCTLR (0 outside hypervisor mode), the generic timer's virtual
// count and frequency (0 on cores without one) and calls
// kernel_main(record). Never returns.
	.global	_start
_start:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mrc	p15, 0, r8, c1, c0, 0		// SCTLR
	mov	r9, #0
	and	r0, r7, #0x1f
	cmp	r0, #0x1a
	mrceq	p15, 4, r9, c1, c0, 0		// HSCTLR
	mov	r10, #0
	mov	r11, #0
	mov	r12, #0
	mrc	p15, 0, r0, c0, c0, 0		// MIDR: the CPUID scheme?
	and	r0, r0, #0x000f0000
	cmp	r0, #0x000f0000
	bne	1f
	mrc	p15, 0, r0, c0, c1, 1		// ID_PFR1: a generic timer?
	tst	r0, #0x000f0000
	beq	1f
	.arch	armv7-a
	mrrc	p15, 1, r10, r11, c14		// CNTVCT
	mrc	p15, 0, r12, c14, c0, 0		// CNTFRQ
	.arch	armv4
1:	ldr	sp, 2f
3:	add	sp, pc, sp
	stmfd	sp!, {r4-r12}
	mov	r0, sp
	bl	kernel_main
4:	b	4b
2:	.word	__stack_top - (3b + 8)
