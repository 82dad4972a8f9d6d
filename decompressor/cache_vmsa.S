// Caches and MMU of the ARMv4, ARMv5 and ARMv6 processors with an MMU
// (short-descriptor sections): switch-on through the identity map,
// switch-off, and their clean routines. Rows of processor_cache_table.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"

	.syntax unified
	.arm
	.arch	armv4

	.section BOOT_SECTION_PROCESSOR, "ax"

// enable_caches_vmsa_v4: identity map with F = 0x1e, then MMU, caches and
// write buffer on; I, RR and bits 4 and 5 set as well. In: r4 = kernel base.
// Changes r0-r3, r9-r12. No stack.
	.global	enable_caches_vmsa_v4
enable_caches_vmsa_v4:
	mov	r11, lr
	mov	r3, #SECTION_RAM_FLAGS_V4
	bl	build_identity_section_map
	mov	r3, r0				// T
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_BIT4 | SCTLR_CP15BEN)
	bl	mmu_enable_common
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, r11

// enable_caches_vmsa_v6: alignment checks off and unaligned access on first,
// then as enable_caches_vmsa_v4. Changes r0-r3, r9-r12. No stack.
	.global	enable_caches_vmsa_v6
enable_caches_vmsa_v6:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	p15, 0, r0, c1, c0, 0
	b	enable_caches_vmsa_v4

// enable_caches_impl66: as enable_caches_vmsa_v4, but the caches are
// invalidated first and only I is added to the control value. Changes
// r0-r3, r9-r12. No stack.
	.global	enable_caches_impl66
enable_caches_impl66:
	mov	r11, lr
	mov	r3, #SECTION_RAM_FLAGS_V4
	bl	build_identity_section_map
	mov	r3, r0				// T
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		// invalidate I and D caches
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_common
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, r11

	.section BOOT_SECTION_BLOCK_CACHE_OFF, "ax"

// disable_caches_vmsa_v4: MMU, data cache and write buffer off (I stays),
// then caches and TLBs invalidated. Changes r0. No stack.
	.global	disable_caches_vmsa_v4
disable_caches_vmsa_v4:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		// invalidate I and D caches
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, lr

	.section BOOT_SECTION_BLOCK_CACHE_CLEAN, "ax"

// clean_caches_v5tej: the test, clean and invalidate loop until nothing is
// dirty (not while caches are deferred), then always the instruction cache
// invalidated and the write buffer drained: a move with caches deferred
// wrote the code it runs next past an instruction cache that the loader may
// have left on. Changes r0. No stack.
	.global	clean_caches_v5tej
clean_caches_v5tej:
	tst	r4, #CACHES_DEFERRED
	bne	2f
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3	// Z set: nothing dirty left
	bne	1b
2:	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr

// clean_caches_read_evict: for data caches without a clean operation: reads
// one word per line over as many bytes as the cache holds, from this code's
// own 64-byte aligned address, so that every dirty line is evicted; then invalidates both caches and drains the write buffer. Size
// and line come from the cache type register, 64 KiB and 32 bytes when
// there is none (the read returns MIDR, found in r9). While caches are
// deferred only the instruction cache is invalidated and the write buffer
// drained (see clean_caches_v5tej). Changes r0-r3. No stack.
	.global	clean_caches_read_evict
clean_caches_read_evict:
	tst	r4, #CACHES_DEFERRED
	bne	3f
	mov	r2, #0x10000			// size
	mov	r3, #32				// line
	mrc	p15, 0, r0, c0, c0, 1		// CTR
	cmp	r0, r9
	beq	1f
	mov	r1, r0, lsr #18			// size: 1024 << CTR[20:18],
	and	r1, r1, #7			// times 1.5 with CTR[14]
	mov	r2, #1024
	mov	r2, r2, lsl r1
	tst	r0, #(1 << 14)
	addne	r2, r2, r2, lsr #1
	mov	r1, r0, lsr #12			// line: 8 << CTR[13:12]
	and	r1, r1, #3
	mov	r3, #8
	mov	r3, r3, lsl r1
1:	adr	r1, clean_caches_read_evict
	bic	r1, r1, #0x3f
	add	r2, r1, r2
2:	ldr	r0, [r1], r3
	cmp	r1, r2
	blo	2b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c6, 0		// invalidate D cache
3:	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr

// clean_caches_impl66: whole data cache cleaned and invalidated (not while
// caches are deferred), then always the I cache invalidated and the write
// buffer drained (see clean_caches_v5tej). Changes r0. No stack.
	.global	clean_caches_impl66
clean_caches_impl66:
	mov	r0, #0
	tst	r4, #CACHES_DEFERRED
	mcreq	p15, 0, r0, c7, c14, 0		// clean+invalidate D cache
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr

// clean_caches_v6: whole data cache and unified cache cleaned and
// invalidated unless caches are deferred; the I cache invalidated and the
// write buffer drained always. Changes r0. No stack.
	.global	clean_caches_v6
clean_caches_v6:
	mov	r0, #0
	tst	r4, #CACHES_DEFERRED
	mcreq	p15, 0, r0, c7, c14, 0		// clean+invalidate D cache
	mcr	p15, 0, r0, c7, c5, 0		// invalidate I cache
	mcreq	p15, 0, r0, c7, c15, 0		// clean+invalidate unified
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr
