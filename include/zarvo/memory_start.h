// RAM start from the device tree a boot loader passed: the start-up's
// correction of its 128 MiB-aligned estimate. Read-only over the tree.
#pragma once
#include <stdint.h>

// The value of the tree's first four bytes, read big-endian.
#define DT_MAGIC 0xd00dfeedu
// A corrected RAM start is rounded up to this.
#define DT_RAM_START_ALIGN 0x200000u

extern "C" {

// The RAM start for the estimate and the tree at tree (may be null). Runs
// before the image's address table is fixed up and before its
// zero-initialised data is cleared: it uses no global and no such data.
uint32_t memory_start_from_dt(uint32_t estimate, const void *tree);

// The first cell of the root's property name ("#address-cells" or
// "#size-cells"); 1 when the root, the property or its first cell is missing.
uint32_t root_cell_count(const void *tree, const char *name);

// The number held in count big-endian cells: two cells give 64 bits (the
// first is the high half), any other count the first cell alone.
uint64_t read_dt_number(const void *cells, uint32_t count);

// Whether a processor with this main ID register has the bx instruction,
// with which the prebuilt libfdt returns (cores before ARMv4T lack it).
bool processor_has_bx(uint32_t midr);
}
