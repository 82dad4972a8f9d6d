// The boot decompressor's start-up: boot-loader entry, kernel base, the move
// out of the kernel's way, the address-table fix-up, clearing, the call of the
// unpacking driver and the kernel entry; and the firmware hand-over entry.
// Everything is addressed relative to the program counter: the image is
// linked at 0 and runs wherever it was put.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"
#include "zarvo/hyp_vectors.h"

	.syntax unified
	.arm

// ADDR reg, sym: reg = run-time address of sym, formed from the program
// counter and a link-time distance (no absolute address is stored).
.macro ADDR reg, sym
	ldr	\reg, 8f
7:	add	\reg, pc, \reg
	b	9f
8:	.word	\sym - (7b + 8)
9:
.endm

// LOAD_SIZE_WORD reg, tmp: reg = the decompressed size, read byte by byte
// from the word behind the payload (its alignment does not matter).
.macro LOAD_SIZE_WORD reg, tmp
	ADDR	\tmp, __size_word
	ldrb	\reg, [\tmp]
	ldrb	lr, [\tmp, #1]
	orr	\reg, \reg, lr, lsl #8
	ldrb	lr, [\tmp, #2]
	orr	\reg, \reg, lr, lsl #16
	ldrb	lr, [\tmp, #3]
	orr	\reg, \reg, lr, lsl #24
.endm

// TO_SVC_MASKED: switch to supervisor mode with IRQ and FIQ masked, keeping
// the other bits of CPSR. Hypervisor mode is left by an exception return,
// which masks asynchronous aborts as well. Uses r0, r1 and lr.
.macro TO_SVC_MASKED
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_MASKED
	cmp	r1, #PSR_MODE_HYP
	bne	5f
	orr	r0, r0, #PSR_A_BIT
	adr	lr, 6f
	.arch	armv7-a
	.arch_extension virt
	msr	ELR_hyp, lr
	msr	spsr_cxsf, r0			// SPSR_hyp (the current mode's)
	eret
	.arch	armv4
5:	msr	cpsr_c, r0
6:
.endm

// ---------------------------------------------------------------------------
// Run once, before the overlap test; not copied by a move.
	.section BOOT_SECTION_ENTRY, "ax"

// boot_entry: the boot-loader entry (offset 0x20 of the image branches here).
// In: r1 = machine type, r2 = boot-information address, any processor mode.
// Never returns. No stack until step 5.
	.global	boot_entry
boot_entry:
	mrs	r9, cpsr			// 1: the entry state
	bl	hyp_shim_setup			//    (changes only r4 and r7)
	mov	MACH_TYPE, r1
	mov	BOOT_INFO, r2
	tst	r9, #3				// 2: user mode: ask the debug
	bne	1f				//    monitor for supervisor mode
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC
1:	TO_SVC_MASKED				// 3
	msr	spsr_cxsf, r9			// 4: the entry mode record

// boot_compute_kernel_base: steps 5 and 6. Sets KBASE (with the
// caches-deferred flag) and the stack pointer.
boot_compute_kernel_base:
	ADDR	sp, __stack_top
	// libfdt reads its stack guard through the address table: fix it up
	// before the device tree is read (done once; see boot_apply_load_offset).
	bl	boot_apply_load_offset
	adr	r0, boot_compute_kernel_base
	and	r0, r0, #BOOT_RAM_START_MASK	// 5: the estimate of RAM start
	mov	r1, BOOT_INFO
	bl	memory_start_from_dt
	add	KBASE, r0, #BOOT_TEXT_OFFSET
boot_cache_decision:				// 6
	adr	r0, boot_cache_decision
	cmp	r0, KBASE
	bhs	1f				// the kernel goes below this code
	ADDR	r1, __cache_defer_threshold
	cmp	KBASE, r1
	orrlo	KBASE, KBASE, #CACHES_DEFERRED	// the page directory could land
	blo	boot_relocate_if_needed		// on the image: later
1:	bl	caches_on_by_processor

// ---------------------------------------------------------------------------
// From the restart point to the end of the file everything is copied by a
// move, so it is all position-independent.
	.section BOOT_SECTION_RESTART, "ax"
	.balign	BOOT_MOVE_STEP

// boot_relocate_if_needed: steps 7 to 9, also run in the copy after a move.
// In: KBASE (with flag), MACH_TYPE, BOOT_INFO; SPSR = entry mode record.
	.global	boot_relocate_if_needed
boot_relocate_if_needed:
	ADDR	sp, __stack_top			// 7: the restart point
	LOAD_SIZE_WORD r9, r0
	// 8: the kernel and the page directory below it lie beyond the heap,
	// or the kernel ends below all code that still has to run: no move.
	add	r0, sp, #(BOOT_HEAP_SIZE + BOOT_PAGE_DIR_SIZE)
	cmp	KBASE, r0
	bhs	boot_fixup_address_table
	add	r0, KBASE, r9
	ADDR	r1, boot_fixup_address_table
	cmp	r0, r1
	bls	boot_fixup_address_table

	// 9.3: in hypervisor mode HVBAR must follow the shim into the copy.
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	bl	boot_move_target		// r0 = D, r1 = S
	ADDR	r2, hyp_shim_vectors		// D - S is a multiple of 32:
	HYP_VECTORS_ALIGNED r2, r3		// the same copy stays aligned
	sub	r2, r2, r1
	add	r0, r2, r0
	bl	hyp_call_set_vector_base
1:	bl	boot_move_target		// 9.1, 9.2: r0 = D, r1 = S
	ADDR	r2, __file_end			// 9.4: L, rounded up to 32
	sub	r2, r2, r1
	add	r2, r2, #(BOOT_MOVE_STEP - 1)
	bic	r2, r2, #(BOOT_MOVE_STEP - 1)
	add	lr, r1, r2			// source, from the top down
	add	r6, r0, r2			// destination, from the top down
	mov	sp, r1				// where the source starts
2:	ldmdb	lr!, {r0-r3, r5, r9-r11}
	stmdb	r6!, {r0-r3, r5, r9-r11}
	cmp	lr, sp
	bhi	2b
	mov	r0, r6				// 9.5: clean [D, copy's stack top)
	sub	MOVE_OFFSET, r6, lr
	ADDR	r1, __stack_top
	add	r1, r1, MOVE_OFFSET
	bl	caches_clean_range
	adr	r0, boot_relocate_if_needed	// 9.6: restart in the copy
	add	pc, r0, MOVE_OFFSET

// boot_move_target: r0 = D, where a moved image starts; r1 = S, the source
// start (the restart point, rounded down to 32). In: KBASE with its flag.
// Changes r0, r1, r9 and lr's copy in r10; no stack.
boot_move_target:
	mov	r10, lr
	LOAD_SIZE_WORD r9, r0
	add	r0, KBASE, r9
	add	r0, r0, #BOOT_MOVE_GAP
	bic	r0, r0, #(BOOT_MOVE_ALIGN - 1)
	adr	r1, boot_relocate_if_needed
	bic	r1, r1, #(BOOT_MOVE_STEP - 1)
	mov	pc, r10

// ---------------------------------------------------------------------------
// Everything that runs or is read after the overlap test lies from here on.
	.section BOOT_SECTION_FIXUP, "ax"

// boot_fixup_address_table: steps 10 to 13, also entered from
// firmware_stub_handoff. In: KBASE (with flag), MACH_TYPE, BOOT_INFO, sp =
// stack top, SPSR = entry mode record.
	.global	boot_fixup_address_table
boot_fixup_address_table:
	bl	boot_apply_load_offset		// 10: r0 = load offset
	adr	r1, boot_layout_words
	ldr	r2, [r1, #4]
	ldr	r3, [r1, #8]
	add	r2, r2, r0			// zero-initialised data, run time
	add	r3, r3, r0
boot_clear_bss_and_unpack:
	mov	r0, #0				// 11: 16 bytes per step; the
	mov	r1, #0				// unsigned "below the end" test
	mov	r5, #0				// lets the last step run at most
	mov	r9, #0				// 12 bytes past the end
	b	2f
1:	stmia	r2!, {r0, r1, r5, r9}
2:	cmp	r2, r3
	blo	1b
	tst	KBASE, #CACHES_DEFERRED		// 12
	bic	KBASE, KBASE, #CACHES_DEFERRED
	blne	caches_on_by_processor
	mov	r0, KBASE			// 13
	mov	r1, sp
	add	r2, sp, #BOOT_HEAP_SIZE
	mov	r3, MACH_TYPE
	bl	unpack_kernel

// boot_finish_and_enter: steps 14 to 16.
boot_finish_and_enter:
	LOAD_SIZE_WORD r1, r0			// 14
	mov	r0, KBASE
	add	r1, KBASE, r1
	bl	caches_clean_range
	bl	caches_off_by_processor		// 15
	mrs	r0, spsr			// 16
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	ADDR	r0, hyp_kernel_entry_vectors
	HYP_VECTORS_ALIGNED r0, r1
	bl	hyp_call_set_vector_base
	.arch	armv7-a
	.arch_extension virt
	hvc	#0				// enters the kernel in HYP mode
	.arch	armv4
1:	b	1b

// boot_apply_load_offset: adds to each word of the global offset table the
// part of the load offset that it does not hold yet, and records what it
// holds in ".data" (never in ".text", which the firmware maps read-only).
// So the table is fixed up exactly once in total, however often this runs:
// early, before a move (the record moves with the table), and again after.
// Returns r0 = the load offset. Changes r0-r3, r12; no stack; callable under
// the procedure-call standard.
	.global	boot_apply_load_offset
boot_apply_load_offset:
	adr	r12, boot_layout_words
	ldr	r0, [r12]
	sub	r0, r12, r0			// load offset
	ADDR	r1, boot_got_applied_offset
	ldr	r2, [r1]
	subs	r3, r0, r2			// what is still to be added
	moveq	pc, lr
	str	r0, [r1]
	ldr	r1, [r12, #12]			// the table, run time
	ldr	r2, [r12, #16]
	add	r1, r1, r0
	add	r2, r2, r0
	b	2f
1:	ldr	r12, [r1]
	add	r12, r12, r3
	str	r12, [r1], #4
2:	cmp	r1, r2
	blo	1b
	mov	pc, lr

// Link-time values; the load offset is the run-time address of word 0 minus
// its value.
	.balign	4
	.global	boot_layout_words
boot_layout_words:
	.word	boot_layout_words
	.word	__bss_start
	.word	__bss_end
	.word	__got_start
	.word	__got_end

// ---------------------------------------------------------------------------
// Part of the block that the firmware hand-over cleans.
	.section BOOT_SECTION_BLOCK_JUMP, "ax"

// jump_to_kernel: r0 = 0, r1 = machine type, r2 = boot-information address,
// then the kernel base. In: KBASE (flag clear), MACH_TYPE, BOOT_INFO.
	.global	jump_to_kernel
jump_to_kernel:
	mov	r0, #0
	mov	r1, MACH_TYPE
	mov	r2, BOOT_INFO
	mov	pc, KBASE

	.section BOOT_SECTION_BLOCK_HANDOFF, "ax"

// firmware_stub_handoff: the firmware path's entry, called by the EFI stub
// after the firmware's boot services are gone.
// In: r0 = kernel image address (bit 0 clear), r1 = device tree, r2 = its
// size; supervisor or hypervisor mode, firmware MMU on or off. Never returns.
	.global	firmware_stub_handoff
firmware_stub_handoff:
	mov	KBASE, r0			// 1
	mov	BOOT_INFO, r1
	mov	r6, r2				// the tree's size, until step 6
	ADDR	r0, __boot_block_start		// 2: clean this code block
	ADDR	r1, boot_handoff_end
	bl	caches_clean_range
	mrs	r0, cpsr			// 3: the entry mode record
	msr	spsr_cxsf, r0
	and	r1, r0, #PSR_MODE_MASK		// 4: hypervisor mode
	cmp	r1, #PSR_MODE_HYP
	bne	3f
	mrc	p15, 4, r1, c1, c0, 0		// HSCTLR
	tst	r1, #HSCTLR_M
	beq	2f
	bic	r1, r1, #HSCTLR_TE		// HYP MMU on: exceptions in ARM
	mcr	p15, 4, r1, c1, c0, 0		// state, kernel entry vectors,
	ADDR	r0, hyp_kernel_entry_vectors	// stay in HYP mode
	HYP_VECTORS_ALIGNED r0, r2
	mcr	p15, 4, r0, c12, c0, 0		// HVBAR
	.arch	armv7-a
	isb
	.arch	armv4
	b	4f
2:	mov	r9, KBASE			// HYP MMU off: the shim, then
	bl	hyp_shim_setup			// supervisor mode
	mov	KBASE, r9
	TO_SVC_MASKED
	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0
	orr	KBASE, KBASE, #CACHES_DEFERRED
	b	4f
3:	mrc	p15, 0, r1, c1, c0, 0		// 5: SCTLR.M clear: own caches
	tst	r1, #SCTLR_M			// after the clearing
	orreq	KBASE, KBASE, #CACHES_DEFERRED
4:	mov	r0, BOOT_INFO			// 6: clean the device tree
	add	r1, BOOT_INFO, r6
	bl	caches_clean_range
	ADDR	sp, __stack_top			// 7
	mvn	MACH_TYPE, #0			// BOOT_FIRMWARE_MACHINE_TYPE
	b	boot_fixup_address_table	// 8
boot_handoff_end:

// ---------------------------------------------------------------------------
	.data
	.balign	4
// The load offset that the global offset table holds (see above).
boot_got_applied_offset:
	.word	0
