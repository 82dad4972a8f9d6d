// Start-up, trap recorder and calls of the clean test (cache_clean_test.cpp).
// QEMU models no caches, so the test makes the hypervisor trap every CP15
// c7 operation (HSTR.T7) made in supervisor mode and records it: which
// operation, and the value of its register. CP15 c0 reads are trapped too
// (HSTR.T0: QEMU's Cortex-A15 ignores HCR.TID3), so that supervisor mode
// reads ID_MMFR1 as the test sets it: the Cortex-A15 itself offers no
// whole-cache operations there.
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#include "zarvo/boot_entry.h"
#include "cp15_trap.h"
#define HSTR_T0 (1 << 0)
#define HSTR_T7 (1 << 7)
#define HSR_EC_SHIFT 26
#define HSR_EC_CP15_MCR_MRC 0x03
#define HSR_EC_HVC 0x12
#define HSR_RT_SHIFT 5
#define HSR_CRN_SHIFT 10
#define HSR_MIDR_READ 0x00000001		// c0, c0, 0, read
#define HSR_CTR_READ 0x00020001		// c0, c0, 1, read
#define HSR_ID_MMFR1_READ 0x000a0003	// c0, c1, 5, read
#define TRAP_LOG_ENTRIES 64
#define STATUS_LOG_FULL 200		// more c7 operations than the log holds
#define STATUS_OTHER_TRAP 201
#define STATUS_EXCEPTION 202		// an exception taken in supervisor mode

	.section .text.entry, "ax"
// _start: entered in HYP mode (-M virt,virtualization=on). Installs the
// recorder, traps c7 from the non-secure PL1 modes, then test_main in
// supervisor mode with IRQ, FIQ and asynchronous aborts masked.
	.global	_start
	.global	boot_entry
// The map builder (linked in, not called) counts from boot_entry.
_start:
boot_entry:
	ldr	sp, =hyp_stack_top
	adr	r0, hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0		// HVBAR
	mov	r0, #(HSTR_T0 | HSTR_T7)
	mcr	p15, 4, r0, c1, c1, 3		// HSTR
	adr	r0, svc_vectors
	mcr	p15, 0, r0, c12, c0, 0		// VBAR
	isb
	mov	r0, #(PSR_A_BIT | PSR_SVC_MASKED)
	msr	spsr_cxsf, r0
	adr	r0, 1f
	msr	ELR_hyp, r0
	eret
1:	ldr	sp, =stack_top
	bl	test_main
	b	exit_status

	.balign	32
hyp_vectors:
	.rept	5
	b	other_trap
	.endr
	b	record_trap			// 0x14: traps from PL1
	.rept	2
	b	other_trap
	.endr

	.balign	32
svc_vectors:
	.rept	8
	b	svc_exception
	.endr

// record_trap: appends (HSR, value of the operation's register) of a c7
// operation to trap_log and resumes after the trapped instruction; every
// register kept. A c0 read instead yields MIDR as VPIDR sets it, the real
// CTR, or fake_id_mmfr1 for ID_MMFR1; any other c0 access ends the run. A
// hypervisor call sets the MIDR that supervisor mode reads (VPIDR) to r0.
record_trap:
	push	{r0-r12}
	mrc	p15, 4, r0, c5, c2, 0		// HSR
	mov	r1, r0, lsr #HSR_EC_SHIFT
	cmp	r1, #HSR_EC_HVC
	beq	set_vpidr
	cmp	r1, #HSR_EC_CP15_MCR_MRC
	bne	other_trap
	ubfx	r1, r0, #HSR_CRN_SHIFT, #4
	cmp	r1, #7
	bne	c0_read
	ubfx	r1, r0, #HSR_RT_SHIFT, #4
	cmp	r1, #12				// r0-r12 are on the stack
	ldrls	r1, [sp, r1, lsl #2]
	movhi	r1, #0
	ldr	r2, =trap_count
	ldr	r3, [r2]
	cmp	r3, #TRAP_LOG_ENTRIES
	movhs	r0, #STATUS_LOG_FULL
	bhs	exit_status
	ldr	r12, =trap_log
	add	r12, r12, r3, lsl #3
	stmia	r12, {r0, r1}
	add	r3, r3, #1
	str	r3, [r2]
resume_after_trap:
	mrs	r0, ELR_hyp
	add	r0, r0, #4
	msr	ELR_hyp, r0
	pop	{r0-r12}
	eret

c0_read:
	ldr	r1, =HSR_OP_MASK
	and	r1, r0, r1
	cmp	r1, #HSR_MIDR_READ
	mrceq	p15, 4, r2, c0, c0, 0		// VPIDR
	beq	1f
	ldr	r2, =HSR_CTR_READ
	cmp	r1, r2
	mrceq	p15, 0, r2, c0, c0, 1		// CTR
	beq	1f
	ldr	r2, =HSR_ID_MMFR1_READ
	cmp	r1, r2
	bne	other_trap
	ldr	r2, =fake_id_mmfr1
	ldr	r2, [r2]
1:	ubfx	r1, r0, #HSR_RT_SHIFT, #4
	cmp	r1, #12				// r0-r12 are on the stack
	bhi	other_trap
	str	r2, [sp, r1, lsl #2]
	b	resume_after_trap

set_vpidr:
	pop	{r0-r12}
	mcr	p15, 4, r0, c0, c0, 0		// VPIDR
	eret					// ELR_hyp: after the call

other_trap:
	mov	r0, #STATUS_OTHER_TRAP
	b	exit_status
svc_exception:
	mov	r0, #STATUS_EXCEPTION
	b	exit_status

// set_midr(value): from now on supervisor mode reads MIDR as value.
	.global	set_midr
set_midr:
	hvc	#0
	bx	lr

// call_clean(start, end, kernel_base): caches_clean_range over [start, end)
// with r4 = kernel_base (bit 0: caches deferred). Returns 0, or 1 when the
// routine changed r4, r6, r7 or r8, which the start-up keeps in them.
	.global	call_clean
call_clean:
	push	{r4-r11, lr}
	mov	r4, r2
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	push	{r2}
	bl	caches_clean_range
	pop	{r2}
	mov	r0, #0
	cmp	r4, r2
	ldreq	r1, =0x66666666
	cmpeq	r6, r1
	ldreq	r1, =0x77777777
	cmpeq	r7, r1
	ldreq	r1, =0x88888888
	cmpeq	r8, r1
	movne	r0, #1
	pop	{r4-r11, pc}

	.ltorg
	.bss
	.balign	8
	.global	trap_count
	.global	trap_log
	.global	fake_id_mmfr1
trap_count:
	.space	4
fake_id_mmfr1:
	.space	4
	.balign	8
trap_log:
	.space	8 * TRAP_LOG_ENTRIES
	.space	512
hyp_stack_top:
	.space	1024
stack_top:
