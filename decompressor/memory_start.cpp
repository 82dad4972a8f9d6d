// RAM start from the device tree: corrects the start-up's estimate from the
// memory banks and the usable-memory range that the boot loader's tree gives.
// Runs early, on the image's stack: no globals, no zero-initialised data, no
// absolute addresses (string literals are reached relative to the code).
// libfdt itself reads its stack guard through the global offset table, so
// the start-up applies the load offset to that table (boot_apply_load_offset,
// once in total) before it calls this.
#include "zarvo/memory_start.h"

#include <libfdt.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// Tree cells are read a byte at a time: a property value need not be
// aligned as a word, and ARMv4 cores rotate unaligned word loads.
uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// base + size in 64 bits; a size that would carry out of 64 bits reaches
// the top of the address space instead of wrapping to a small end.
uint64_t range_end(uint64_t base, uint64_t size)
{
    return size > UINT64_MAX - base ? UINT64_MAX : base + size;
}

// One entry of a "reg"-style property: A address cells, then S size cells.
struct dt_entry {
    bool usable; // false: size 0, or at or above 4 GiB (high address cell set)
    uint32_t base;
    uint64_t end;
};

dt_entry read_entry(const uint8_t *cells, uint32_t address_cells, uint32_t size_cells)
{
    dt_entry e = {false, 0, 0};
    uint64_t size = read_dt_number(cells + 4 * address_cells, size_cells);
    if (size == 0)
        return e;
    if (address_cells == 2 && read_be32(cells) != 0)
        return e;
    e.usable = true;
    e.base = read_be32(cells + 4 * (address_cells - 1));
    e.end = range_end(e.base, size);
    return e;
}

#ifndef ZARVO_HOST_TEST
uint32_t read_main_id(void)
{
    uint32_t midr;
    asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
    return midr;
}
#endif

} // namespace

extern "C" {

bool processor_has_bx(uint32_t midr)
{
    uint32_t family = (midr >> 12) & 0xf;
    // Cores of ARM's own before the ARM7 (ARMv3 and earlier).
    if (family == 0 && (midr >> 24) == 0x41)
        return false;
    // The ARM7 format: bit 23 marks the Thumb-aware (ARMv4T) cores.
    if (family == 7)
        return (midr & 0x00800000) != 0;
    // The architecture field: 0x1 is ARMv4 (StrongARM among others).
    return ((midr >> 16) & 0xf) != 0x1;
}

uint64_t read_dt_number(const void *cells, uint32_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(cells);
    if (count == 2)
        return (uint64_t(read_be32(p)) << 32) | read_be32(p + 4);
    return read_be32(p);
}

uint32_t root_cell_count(const void *tree, const char *name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length = 0;
    const void *p = fdt_getprop(tree, root, name, &length);
    if (p == nullptr || length < 4)
        return 1;
    return read_be32(static_cast<const uint8_t *>(p));
}

uint32_t memory_start_from_dt(uint32_t estimate, const void *tree)
{
    if (tree == nullptr)
        return estimate;
    const uint8_t *magic = static_cast<const uint8_t *>(tree);
    if (read_be32(magic) != DT_MAGIC)
        return estimate;
#ifndef ZARVO_HOST_TEST
    // libfdt returns with bx: a core without it would take an undefined-
    // instruction trap on the first return, so such cores keep the estimate.
    if (!processor_has_bx(read_main_id()))
        return estimate;
#endif

    uint32_t address_cells = root_cell_count(tree, "#address-cells");
    uint32_t size_cells = root_cell_count(tree, "#size-cells");
    // Entries of one or two address cells and one or two size cells only:
    // with a count of 0 an entry would not hold what is read from it.
    if (address_cells == 0 || address_cells > 2 || size_cells == 0 || size_cells > 2)
        return estimate;
    uint32_t entry_cells = address_cells + size_cells;

    bool have_range = false;
    uint64_t range_base = 0;
    uint64_t range_limit = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const void *p = fdt_getprop(tree, chosen, "zarvo,usable-memory-range", &length);
        if (p != nullptr && uint32_t(length) >= 4 * entry_cells) {
            dt_entry range = read_entry(static_cast<const uint8_t *>(p), address_cells, size_cells);
            if (!range.usable)
                return estimate;
            have_range = true;
            range_base = range.base;
            range_limit = range.end;
        }
    }

    uint32_t best = 0xffffffff;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        // The value is compared within its length: a value without its NUL
        // inside the property would lead the comparison past the property,
        // and past the tree when it is the last thing in it.
        int length = 0;
        const void *type = fdt_getprop(tree, node, "device_type", &length);
        if (type == nullptr || length < int(sizeof "memory") || memcmp(type, "memory", sizeof "memory") != 0)
            continue;
        const void *p = fdt_getprop(tree, node, "zarvo,usable-memory", &length);
        if (p == nullptr)
            p = fdt_getprop(tree, node, "reg", &length);
        if (p == nullptr || length < 0)
            continue;
        // Whole entries only; the cells after the last one are ignored.
        const uint8_t *cells = static_cast<const uint8_t *>(p);
        for (uint32_t left = uint32_t(length) / 4; left >= entry_cells;
             left -= entry_cells, cells += 4 * entry_cells) {
            dt_entry bank = read_entry(cells, address_cells, size_cells);
            if (!bank.usable)
                continue;
            if (have_range) {
                uint64_t start = bank.base > range_base ? bank.base : range_base;
                uint64_t limit = bank.end < range_limit ? bank.end : range_limit;
                if (start < limit && start < best)
                    best = uint32_t(start);
            } else {
                if (bank.base <= estimate && estimate < bank.end)
                    return estimate;
                if (bank.base < best)
                    best = bank.base;
            }
        }
    }

    // Rounding a start above the last 2 MiB boundary would pass 4 GiB and
    // wrap to 0: that start is as unusable as none.
    if (best == 0xffffffff || best > 0xffffffffu - (DT_RAM_START_ALIGN - 1))
        return estimate;
    return ((best - 1) | (DT_RAM_START_ALIGN - 1)) + 1;
}

} // extern "C"
