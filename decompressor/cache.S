// Caches and MMU by processor type: the table of processor IDs, its
// dispatcher and the three entry points the start-up calls.
#include "zarvo/boot_entry.h"
#include "zarvo/boot_layout.h"

	.syntax unified
	.arm
	.arch	armv4

// Slot offsets within a table row (ID value, mask, then the three slots).
#define ROW_SIZE 20
#define SLOT_ON 8
#define SLOT_OFF 12
#define SLOT_CLEAN 16

	.section BOOT_SECTION_BLOCK_CACHE_TABLE, "ax"

// dispatch_by_processor_id: runs the slot at offset r3 of the first row of
// processor_cache_table that matches MIDR. In: r3 = slot offset, r0, r1 =
// the range (clean only). The routine in the slot returns to lr and finds
// MIDR in r9. Changes r9-r12; no stack.
	.global	dispatch_by_processor_id
dispatch_by_processor_id:
	mrc	p15, 0, r9, c0, c0, 0		// MIDR
	adr	r12, processor_cache_table
1:	ldmia	r12, {r10, r11}			// ID value, mask
	eor	r10, r10, r9
	tst	r10, r11
	addne	r12, r12, #ROW_SIZE
	bne	1b
	add	pc, r12, r3

	.balign	4
	.global	processor_cache_table
processor_cache_table:
	// Every processor: no cache handling.
	.word	0x00000000, 0x00000000
	mov	pc, lr
	mov	pc, lr
	mov	pc, lr

	.section BOOT_SECTION_BLOCK_CACHE_OFF, "ax"

// caches_off_by_processor: switches MMU and data cache off the way the
// processor's row says. In: nothing. Changes r0-r3, r9-r12; no stack.
	.global	caches_off_by_processor
caches_off_by_processor:
	mov	r3, #SLOT_OFF
	b	dispatch_by_processor_id

	.section BOOT_SECTION_BLOCK_CACHE_CLEAN, "ax"

// caches_clean_range: cleans [r0, r1) (most rows: the whole data cache) and
// invalidates the instruction cache. Skips the data-cache work while the
// caches-deferred flag (bit 0 of KBASE) is set. Changes r0-r3, r9-r12; no
// stack.
	.global	caches_clean_range
caches_clean_range:
	mov	r3, #SLOT_CLEAN
	b	dispatch_by_processor_id

	.section BOOT_SECTION_PROCESSOR, "ax"

// caches_on_by_processor: switches caches (and the MMU with its identity
// map 16 KiB below KBASE) on the way the processor's row says. In: KBASE
// with bit 0 clear. Changes r0-r3, r9-r12; no stack.
	.global	caches_on_by_processor
caches_on_by_processor:
	mov	r3, #SLOT_ON
	b	dispatch_by_processor_id
