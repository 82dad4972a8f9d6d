// Caches and MMU by processor type: the table of processor IDs with its
// dispatcher, the three entry points the start-up calls, and the identity
// section map with the common MMU switch-on. The family routines the table
// names are in cache_pmsa.S, cache_vmsa.S and cache_v7.S.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"
#include "zarvo/cp15.h"

	.syntax unified
	.arm
	.arch	armv4

// A row: ID value, mask, then one instruction per slot (caches on, caches
// off, clean), executed in place: a branch to a family routine, or "none",
// a return to the caller.
#define ROW_SIZE 20
#define SLOT_ON 8
#define SLOT_OFF 12
#define SLOT_CLEAN 16

.macro SLOT routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm

.macro ROW id, mask, on, off, clean
	.word	\id, \mask
	SLOT	\on
	SLOT	\off
	SLOT	\clean
.endm

	.section BOOT_SECTION_BLOCK_CACHE_TABLE, "ax"

// dispatch_by_processor_id: runs the slot at offset r3 of the first row of
// processor_cache_table that matches MIDR ((MIDR XOR ID) AND mask = 0).
// In: r3 = slot offset; r0, r1 = the range (clean). The routine in the slot
// finds MIDR in r9 and the range untouched, and returns to lr. Changes
// r9-r12; no stack.
	.global	dispatch_by_processor_id
dispatch_by_processor_id:
	mrc	p15, 0, r9, c0, c0, 0		// MIDR
	adr	r12, processor_cache_table
1:	ldmia	r12, {r10, r11}
	eor	r10, r10, r9
	tst	r10, r11
	addne	r12, r12, #ROW_SIZE
	bne	1b				// the last row matches always
	add	pc, r12, r3

	.balign	4
	.global	processor_cache_table
processor_cache_table:
	// ARM's own cores before the ARM7, and the ARM7 with MIDR[23:19] = 0
	// and part 0x70-0x71x: no caches to handle.
	ROW	0x41000000, 0xff00f000, none, none, none
	ROW	0x41007000, 0xfff8fe00, none, none, none
	// ARM720T: MMU, unified write-through cache.
	ROW	0x41807200, 0xffffff00, enable_caches_vmsa_v4, disable_caches_vmsa_v4, none
	// ARM740T: ARMv3 protection unit.
	ROW	0x41007400, 0xff00ff00, enable_caches_pmsa_v3, disable_caches_pmsa_v3, clean_caches_v3
	// ARM940T and ARM946E-S: ARMv4 protection unit.
	ROW	0x41009400, 0xff00ff00, enable_caches_pmsa_v4, disable_caches_pmsa_v4, clean_caches_pmsa_v4
	// ARM926EJ-S.
	ROW	0x41069260, 0xff0ffff0, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_v5tej
	// Other ARM7-format cores: nothing.
	ROW	0x00007000, 0x0000f000, none, none, none
	// StrongARM SA-110/SA-1100 and SA-1110: caches without a clean
	// operation.
	ROW	0x4401a100, 0xffffffe0, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_read_evict
	ROW	0x6901b110, 0xfffffff0, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_read_evict
	// Implementer 0x56 ARMv5TE cores.
	ROW	0x56056900, 0xffffff00, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_read_evict
	ROW	0x56158000, 0xfffff000, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_v5tej
	ROW	0x56050000, 0xff0f0000, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_v5tej
	// Implementer 0x66 part 0x526.
	ROW	0x66015261, 0xff01fff1, enable_caches_impl66, disable_caches_vmsa_v4, clean_caches_impl66
	// By architecture: ARMv4T, ARMv5TE, ARMv5TEJ, ARMv6 (part 0xBxx), and
	// the CPUID scheme of ARMv7.
	ROW	0x00020000, 0x000f0000, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_read_evict
	ROW	0x00050000, 0x000f0000, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_read_evict
	ROW	0x00060000, 0x000f0000, enable_caches_vmsa_v4, disable_caches_vmsa_v4, clean_caches_v5tej
	ROW	0x0007b000, 0x000ff000, enable_caches_vmsa_v6, disable_caches_vmsa_v4, clean_caches_v6
	ROW	0x000f0000, 0x000f0000, enable_caches_vmsa_v7, disable_caches_vmsa_v7, clean_caches_v7
	// Every other processor: caches and MMU stay as they are.
	ROW	0x00000000, 0x00000000, none, none, none

	.section BOOT_SECTION_BLOCK_CACHE_OFF, "ax"

// caches_off_by_processor: switches the MMU (or protection unit) and the
// data cache off; the instruction cache keeps its enable bit. In: nothing.
// Keeps r4, r6-r8 and sp; changes r0-r3, r5, r9-r12. No stack.
	.global	caches_off_by_processor
caches_off_by_processor:
	mov	r3, #SLOT_OFF
	b	dispatch_by_processor_id

	.section BOOT_SECTION_BLOCK_CACHE_CLEAN, "ax"

// caches_clean_range: writes the data cache back over [r0, r1) (most rows:
// the whole cache) and invalidates the instruction cache. While the
// caches-deferred flag (bit 0 of r4) is set, the data-cache work is skipped.
// Keeps r4, r6-r8 and sp; changes r0-r3, r5, r9-r12. No stack.
	.global	caches_clean_range
caches_clean_range:
	mov	r3, #SLOT_CLEAN
	b	dispatch_by_processor_id

	.section BOOT_SECTION_PROCESSOR, "ax"

// caches_on_by_processor: switches the caches on; with an MMU through the
// identity section map 16 KiB below the kernel base. In: r4 = kernel base,
// bit 0 clear. Keeps r4, r6-r8 and sp; changes r0-r3, r5, r9-r12. No stack.
	.global	caches_on_by_processor
caches_on_by_processor:
	mov	r3, #SLOT_ON
	b	dispatch_by_processor_id

// build_identity_section_map: fills the page directory T = (r4 - 16 KiB)
// rounded down to 16 KiB with 4096 sections mapping each MiB to itself: the
// 256 MiB window from T rounded down to 256 KiB get 0xc00 | F, the others
// 0xc12, and the two MiB from the image's code (`boot_entry`) on
// 0xc00 | F | 0x004. In: r3 = F, r4.
// Returns r0 = T. Changes r1-r3, r9, r10, r12; keeps r5 and r11. No stack.
	.global	build_identity_section_map
build_identity_section_map:
	sub	r0, r4, #BOOT_PAGE_DIR_SIZE
	mov	r0, r0, lsr #14			// T: 16 KiB aligned
	mov	r0, r0, lsl #14
	mov	r9, r0, lsr #PAGE_DIR_WINDOW_SHIFT
	mov	r9, r9, lsl #PAGE_DIR_WINDOW_SHIFT	// W
	add	r10, r9, #PAGE_DIR_WINDOW_SIZE	// window end, modulo 4 GiB
	orr	r12, r3, #SECTION_AP_FULL	// a RAM section's low bits
	mov	r1, #(SECTION_UNCACHED & 0xff)
	orr	r1, r1, #(SECTION_UNCACHED & 0xf00)
	mov	r2, #0				// B, the section's base
1:	orr	r3, r2, r1
	cmp	r2, r9				// W <= B < window end: RAM.
	blo	2f				// A window that wraps past 0
	cmp	r2, r10				// holds no section at all.
	orrlo	r3, r2, r12
2:	str	r3, [r0, r2, lsr #(SECTION_SHIFT - 2)]
	adds	r2, r2, #(1 << SECTION_SHIFT)
	bne	1b				// B wraps to 0 after 4096
	orr	r12, r12, #SECTION_B
	// The running code's MiB: counted from the start of the image's code,
	// not from here. The start-up that called us lies below this routine,
	// and with the caches on an uncached MiB is execute-never on ARMv6 and
	// ARMv7 (domain 0 a client): a MiB boundary between the two would make
	// the return into the start-up abort. All the code that runs with the
	// MMU on is far less than 1 MiB long, so it lies within these two.
	ldr	r2, 3f
4:	add	r2, pc, r2			// boot_entry, wherever we run
	mov	r2, r2, lsr #SECTION_SHIFT
	mov	r2, r2, lsl #SECTION_SHIFT
	orr	r3, r2, r12
	str	r3, [r0, r2, lsr #(SECTION_SHIFT - 2)]
	add	r2, r2, #(1 << SECTION_SHIFT)	// and the next (modulo 4 GiB)
	orr	r3, r2, r12
	str	r3, [r0, r2, lsr #(SECTION_SHIFT - 2)]
	mov	pc, lr
3:	.word	boot_entry - (4b + 8)

// mmu_enable_common: switches the MMU on with control value r0 | M | C | W
// and the page directory at r3 (TTBR0, all domains manager). The control
// write, its read-back and the return lie in one aligned 32-byte block; the
// return waits for the read-back. In: r0 = control value, r3 = T. Changes
// r0 and r3. No stack.
	.global	mmu_enable_common
mmu_enable_common:
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r3, c2, c0, 0		// TTBR0
	mvn	r3, #0				// DACR_ALL_MANAGER
	mcr	p15, 0, r3, c3, c0, 0		// DACR
	b	1f
	.balign	32
1:	mcr	p15, 0, r0, c1, c0, 0		// SCTLR
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32
