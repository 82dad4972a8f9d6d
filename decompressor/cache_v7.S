// Caches and MMU of the processors with the CPUID scheme (ARMv7, with or
// without an MMU): switch-on, switch-off and clean, whole cache or by
// address. Row 17 of processor_cache_table.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"

	.syntax unified
	.arm
	.arch	armv7-a

// cp15_barriers_on reg: sets SCTLR.CP15BEN unless it is set already, then
// an ISB. In HYP mode (the firmware hand-over) the CP15 barriers obey
// HSCTLR.CP15BEN instead, which a firmware may leave clear: that bit is set
// too, the rest of HSCTLR kept. Runs before the routine's first CP15
// barrier. Changes reg.
	.macro	cp15_barriers_on reg
	mrc	p15, 0, \reg, c1, c0, 0
	tst	\reg, #SCTLR_CP15BEN
	bne	8f
	orr	\reg, \reg, #SCTLR_CP15BEN
	mcr	p15, 0, \reg, c1, c0, 0
	isb
8:	mrs	\reg, cpsr
	and	\reg, \reg, #PSR_MODE_MASK
	cmp	\reg, #PSR_MODE_HYP
	bne	9f
	mrc	p15, 4, \reg, c1, c0, 0	// HSCTLR
	tst	\reg, #HSCTLR_CP15BEN
	orreq	\reg, \reg, #HSCTLR_CP15BEN
	mcreq	p15, 4, \reg, c1, c0, 0
	isb
9:
	.endm

	.section BOOT_SECTION_PROCESSOR, "ax"

// enable_caches_vmsa_v7: CP15 barriers enabled; with an MMU (ID_MMFR0[3:0]
// not 0) the identity map with F = 0x0e, TTBR0, DACR (domain 0 client) and
// a short-descriptor TTBCR using TTBR0 alone; then caches (and MMU) on with
// TEX remap and alignment checks off. No cache is invalidated before; the
// TLBs and branch predictors are, and a DSB completes that before the MMU
// goes on (a TLB operation is complete only after a DSB).
// In: r4 = kernel base. Changes r0-r3, r5, r9-r12. No stack.
	.global	enable_caches_vmsa_v7
enable_caches_vmsa_v7:
	cp15_barriers_on r0
	mov	r11, lr
	mrc	p15, 0, r5, c0, c1, 4		// ID_MMFR0
	ands	r5, r5, #0xf			// r5 != 0: there is an MMU
	movne	r3, #SECTION_RAM_FLAGS_V7
	blne	build_identity_section_map	// r0 = T
	mov	r3, r0
	mov	r2, #0
	mcr	p15, 0, r2, c7, c10, 4		// DSB: the map is in memory
	cmp	r5, #0
	mcrne	p15, 0, r2, c8, c7, 0		// TLBIALL
	mcr	p15, 0, r2, c7, c5, 6		// BPIALL
	mcr	p15, 0, r2, c7, c10, 4		// DSB: both are complete
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #SCTLR_U
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_BIT4 | SCTLR_CP15BEN)
	beq	2f
	orr	r0, r0, #SCTLR_M
	mcr	p15, 0, r3, c2, c0, 0		// TTBR0 = T
	mvn	r1, #(~DACR_V7 & 0xff)		// DACR_V7
	mcr	p15, 0, r1, c3, c0, 0		// DACR
	mrc	p15, 0, r1, c2, c0, 2		// TTBCR: EAE, PD0 and N clear
	bic	r1, r1, #(1 << 31)
	bic	r1, r1, #((1 << 4) | 7)
	mcr	p15, 0, r1, c2, c0, 2
2:	mcr	p15, 0, r2, c7, c5, 4		// ISB
	mcr	p15, 0, r0, c1, c0, 0		// SCTLR
	mrc	p15, 0, r0, c1, c0, 0
	mcr	p15, 0, r2, c7, c5, 4		// ISB
	mov	pc, r11

	.section BOOT_SECTION_BLOCK_CACHE_OFF, "ax"

// disable_caches_vmsa_v7: MMU and data cache off (I stays), TLBs and branch
// predictors invalidated. Relies on CP15BEN, set by the caches-on or clean
// routine before. Changes r0. No stack.
	.global	disable_caches_vmsa_v7
disable_caches_vmsa_v7:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// TLBIALL
	mcr	p15, 0, r0, c7, c5, 6		// BPIALL
	mcr	p15, 0, r0, c7, c10, 4		// DSB
	mcr	p15, 0, r0, c7, c5, 4		// ISB
	mov	pc, lr

	.section BOOT_SECTION_BLOCK_CACHE_CLEAN, "ax"

// clean_caches_v7: CP15 barriers enabled; unless caches are deferred, the
// data cache cleaned and invalidated, whole (when ID_MMFR1[19:16] offers
// it) or line by line over [r0, r1), never wrapping past 4 GiB; then always
// DSB, I cache invalidated, DSB, ISB. In: r0, r1 = range. Changes r0-r3.
// No stack.
	.global	clean_caches_v7
clean_caches_v7:
	cp15_barriers_on r2
	tst	r4, #CACHES_DEFERRED
	bne	3f
	mrc	p15, 0, r2, c0, c1, 5		// ID_MMFR1
	tst	r2, #0x000f0000
	movne	r2, #0
	mcrne	p15, 0, r2, c7, c14, 0		// clean+invalidate D cache
	bne	3f
	mrc	p15, 0, r2, c0, c0, 1		// CTR: line = 4 << CTR[19:16]
	mov	r2, r2, lsr #16
	and	r2, r2, #0xf
	mov	r3, #4
	mov	r3, r3, lsl r2
	sub	r2, r3, #1
	bic	r0, r0, r2			// first line
	sub	r1, r1, #1
	bic	r1, r1, r2			// last line
2:	cmp	r0, r1
	bhi	3f
	mcr	p15, 0, r0, c7, c14, 1		// DCCIMVAC
	adds	r0, r0, r3
	bcc	2b				// stop at the top of memory
3:	mov	r2, #0
	mcr	p15, 0, r2, c7, c10, 4		// DSB
	mcr	p15, 0, r2, c7, c5, 0		// ICIALLU
	mcr	p15, 0, r2, c7, c10, 4		// DSB
	mcr	p15, 0, r2, c7, c5, 4		// ISB
	mov	pc, lr
