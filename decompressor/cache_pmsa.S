// Caches of the protection-unit processors (ARMv3 with one unified cache,
// ARMv4 with separate caches and region registers): region 7 covers all of
// memory while the caches are on. Rows of processor_cache_table.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"

	.syntax unified
	.arm

	.section BOOT_SECTION_PROCESSOR, "ax"

// enable_caches_pmsa_v4: region 7 (data and instruction) over 4 GiB,
// cacheable, bufferable, full access; caches invalidated around setting M,
// C, W, bit 5 and I. Changes r0. No stack.
	.arch	armv4
	.global	enable_caches_pmsa_v4
enable_caches_pmsa_v4:
	mov	r0, #PU_REGION7_ALL
	mcr	p15, 0, r0, c6, c7, 0		// region 7 data base/size
	mcr	p15, 0, r0, c6, c7, 1		// region 7 instruction
	mov	r0, #PU_REGION7_BIT
	mcr	p15, 0, r0, c2, c0, 0		// data cacheable
	mcr	p15, 0, r0, c2, c0, 1		// instruction cacheable
	mcr	p15, 0, r0, c3, c0, 0		// data bufferable
	mov	r0, #PU_REGION7_FULL_ACCESS
	mcr	p15, 0, r0, c5, c0, 1		// instruction access
	mcr	p15, 0, r0, c5, c0, 0		// data access
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c6, 0		// invalidate D cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c6, 0		// invalidate D cache
	mov	pc, lr

// enable_caches_pmsa_v3: region 7 over 4 GiB, cacheable, bufferable, full
// access; the unified cache invalidated around setting M, C and W. Changes
// r0. No stack.
	.arch	armv3
	.global	enable_caches_pmsa_v3
enable_caches_pmsa_v3:
	mov	r0, #PU_REGION7_ALL
	mcr	p15, 0, r0, c6, c7, 0		// region 7 base/size
	mov	r0, #PU_REGION7_BIT
	mcr	p15, 0, r0, c2, c0, 0		// cacheable
	mcr	p15, 0, r0, c3, c0, 0		// bufferable
	mov	r0, #PU_REGION7_FULL_ACCESS
	mcr	p15, 0, r0, c5, c0, 0		// access permissions
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the cache
	mov	pc, lr

	.section BOOT_SECTION_BLOCK_CACHE_OFF, "ax"

// disable_caches_pmsa_v4: protection unit, data cache and write buffer off
// (I stays), write buffer drained, both caches invalidated. Changes r0.
	.arch	armv4
	.global	disable_caches_pmsa_v4
disable_caches_pmsa_v4:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c7, c6, 0		// invalidate D cache
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mov	pc, lr

// disable_caches_pmsa_v3: protection unit, cache and write buffer off, the
// cache invalidated. Changes r0.
	.arch	armv3
	.global	disable_caches_pmsa_v3
disable_caches_pmsa_v3:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the cache
	mov	pc, lr

	.section BOOT_SECTION_BLOCK_CACHE_CLEAN, "ax"

// clean_caches_pmsa_v4: cleans and invalidates the data cache entry by
// entry, segments 7 to 0 and indexes 63 to 0 (not while caches are
// deferred), then always invalidates the I cache and drains the write
// buffer: a move with caches deferred wrote the code it runs next past an
// instruction cache that the loader may have left on. Changes r0-r2. No
// stack.
	.arch	armv4
	.global	clean_caches_pmsa_v4
clean_caches_pmsa_v4:
	tst	r4, #CACHES_DEFERRED
	bne	3f
	mov	r1, #(7 << 5)			// segment, bits 7:5
1:	mov	r0, #(63 << 26)			// index, bits 31:26
2:	orr	r2, r0, r1
	mcr	p15, 0, r2, c7, c14, 2		// clean+invalidate by index
	subs	r0, r0, #(1 << 26)
	bhs	2b
	subs	r1, r1, #(1 << 5)
	bhs	1b
3:	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr

// clean_caches_v3: invalidates the unified write-through cache. Nothing
// while caches are deferred. Changes r0.
	.arch	armv3
	.global	clean_caches_v3
clean_caches_v3:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the cache
	mov	pc, lr
