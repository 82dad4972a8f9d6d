// Bare-metal test of caches_clean_range (decompressor/cache*.S linked in
// alone, the real dispatcher) on QEMU's virt board in supervisor mode, with
// every CP15 c7 operation trapped to the hypervisor and recorded
// (cache_clean_start.S): the ARMv7 clean's whole-cache operation or the
// lines it cleans by address, as the faked ID_MMFR1 offers, and the barriers
// after them, and what each row's clean does with caches deferred.
// A loop that wraps past 4 GiB fills the record and ends the run at once.
// Ends QEMU through semihosting with status 0, or the number of the first
// failing case.
#include <stddef.h>
#include <stdint.h>

#include "cp15_trap.h"
#include "zarvo/cp15.h"

extern "C" {
// In cache_clean_start.S.
uint32_t call_clean(uint32_t start, uint32_t end, uint32_t kernel_base);
void set_midr(uint32_t value);
extern volatile uint32_t trap_count;
extern volatile uint32_t trap_log[][2]; // HSR, value of the register
extern volatile uint32_t fake_id_mmfr1;  // ID_MMFR1 as supervisor mode reads it
int test_main(void);
}

namespace {

// A CP15 write as the recorder logs it (HSR_OP_MASK's fields).
constexpr uint32_t cp15_write(uint32_t crn, uint32_t crm, uint32_t opc2)
{
    return (opc2 << 17) | (crn << 10) | (crm << 1);
}
constexpr uint32_t DCCIMVAC = cp15_write(7, 14, 1);
constexpr uint32_t DCCIALL = cp15_write(7, 14, 0); // clean+invalidate whole D cache
constexpr uint32_t DSB = cp15_write(7, 10, 4);
constexpr uint32_t ICIALLU = cp15_write(7, 5, 0);
constexpr uint32_t ISB = cp15_write(7, 5, 4);

constexpr uint32_t DEFERRED = 1; // bit 0 of the kernel base
constexpr uint32_t KBASE = 0x40008000;
constexpr uint32_t LINE = 64; // 4 << CTR[19:16] on the Cortex-A15

// The ARMv7 clean: with ID_MMFR1[19:16] = 0 the lines cleaned by address,
// in order; otherwise one whole-cache operation and no line.
constexpr uint32_t A15_ID_MMFR1 = 0x20000000; // the Cortex-A15's own value
constexpr uint32_t WHOLE_CACHE = 0x00010000;

struct range_case {
    uint32_t start, end, kernel_base, id_mmfr1;
    bool whole; // the whole-cache operation expected
    uint32_t first_line, lines;
};

const range_case ranges[] = {
    {0x40000000, 0x40000100, KBASE, A15_ID_MMFR1, false, 0x40000000, 4},
    {0x40000010, 0x40000081, KBASE, A15_ID_MMFR1, false, 0x40000000, 3}, // partial lines at both ends
    {0x7fffff80, 0x80000080, KBASE, A15_ID_MMFR1, false, 0x7fffff80, 4}, // across 2 GiB
    {0x7fffff00, 0x80000000, KBASE, A15_ID_MMFR1, false, 0x7fffff00, 4}, // ends with the last line below 2 GiB
    {0xffffff00, 0x00000000, KBASE, A15_ID_MMFR1, false, 0xffffff00, 4}, // up to the top of memory
    {0xffffff80, 0xffffffff, KBASE, A15_ID_MMFR1, false, 0xffffff80, 2}, // ends in the last line of memory
    {0x40001000, 0x40001000, KBASE, A15_ID_MMFR1, false, 0, 0},          // empty, line-aligned
    {0x40001010, 0x40001010, KBASE, A15_ID_MMFR1, false, 0x40001000, 1}, // empty: the line holding start
    {0x40000000, 0x40000100, KBASE | DEFERRED, A15_ID_MMFR1, false, 0, 0}, // deferred: no data-cache work
    // Every bit but [19:16] set: still by address.
    {0x40000000, 0x40000080, KBASE, 0xfff0ffff, false, 0x40000000, 2},
    // Whole-cache operations offered (lowest and highest bit of the field):
    // one operation, the range not walked.
    {0x40000000, 0x40000100, KBASE, WHOLE_CACHE, true, 0, 0},
    {0xffffff00, 0x00000000, KBASE, 0x00080000, true, 0, 0},
    {0x40000000, 0x40000100, KBASE | DEFERRED, 0x000f0000, false, 0, 0}, // deferred: nothing
};

// One MIDR per row of the processor cache table, each taken by that row
// (first match wins), and the c7 operations its clean makes while caches
// are deferred. A data-cache operation of the older families is either
// recorded here or undefined on this core, which ends the run. Every row
// with a separate instruction cache still invalidates it and drains the
// write buffer: a move with caches deferred runs code it has just written.
struct family_case {
    uint32_t midr;
    uint32_t ops; // 0: none; 2: I cache invalidated, write buffer drained;
                  // 4: the CPUID row's four
};

const family_case families[] = {
    {0x41560600, 0}, {0x41007100, 0}, {0x41807200, 0}, {0x41007400, 0}, // rows 0-3
    {0x41059461, 2}, {0x41069265, 2}, {0x69007200, 0}, {0x4401a11b, 2}, // rows 4-7
    {0x6901b119, 2}, {0x56056900, 2}, {0x56158000, 2}, {0x56052310, 2}, // rows 8-11
    {0x66015261, 2}, {0x66025260, 2}, {0x69052100, 2}, {0x4106a262, 2}, // rows 12-15
    {0x4117b363, 2},                                                    // row 16
    {0x414fc0f0, 4}, {0x410fc075, 4},                                   // row 17
    {0x4107a000, 0},                                                    // row 18
};

const uint32_t icache_drain_after[] = {ICIALLU, DSB};
const uint32_t v7_after[] = {DSB, ICIALLU, DSB, ISB};

uint32_t read_sctlr()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

void write_sctlr(uint32_t v)
{
    asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(v));
}

bool logged(uint32_t n, uint32_t op)
{
    return (trap_log[n][0] & HSR_OP_MASK) == op;
}

// Cleans [start, end) with that kernel base and compares the record with
// the whole-cache operation, or `lines` lines by address from first_line,
// then the operations in `after`.
bool clean_and_compare(uint32_t start, uint32_t end, uint32_t kernel_base, bool whole,
                       uint32_t first_line, uint32_t lines, const uint32_t *after,
                       uint32_t after_count)
{
    // With CP15BEN clear the ARMv7 clean must set it (also when deferred)
    // before its barriers, or they are undefined.
    write_sctlr(read_sctlr() & ~SCTLR_CP15BEN);
    trap_count = 0;
    const uint32_t before = whole ? 1 : lines;
    if (call_clean(start, end, kernel_base) != 0 || trap_count != before + after_count)
        return false;
    if (whole && !(logged(0, DCCIALL) && trap_log[0][1] == 0))
        return false;
    for (uint32_t n = 0; !whole && n < lines; ++n)
        if (!logged(n, DCCIMVAC) || trap_log[n][1] != first_line + n * LINE)
            return false;
    for (uint32_t n = 0; n < after_count; ++n)
        if (!logged(before + n, after[n]))
            return false;
    return true;
}

} // namespace

int test_main(void)
{
    uint32_t ctr;
    asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));
    // The by-address cases are for a core with 64-byte lines.
    if ((4u << ((ctr >> 16) & 0xf)) != LINE)
        return 100;
    const size_t range_count = sizeof ranges / sizeof ranges[0];
    for (size_t c = 0; c < range_count; ++c) {
        const range_case &k = ranges[c];
        fake_id_mmfr1 = k.id_mmfr1;
        if (!clean_and_compare(k.start, k.end, k.kernel_base, k.whole, k.first_line, k.lines,
                               v7_after, 4) ||
            !(read_sctlr() & SCTLR_CP15BEN))
            return int(c + 1);
    }
    // Whole-cache operations offered, so that data-cache work in a deferred
    // clean shows on the CPUID row too.
    fake_id_mmfr1 = WHOLE_CACHE;
    for (size_t f = 0; f < sizeof families / sizeof families[0]; ++f) {
        const family_case &k = families[f];
        set_midr(k.midr);
        const uint32_t *after = k.ops == 4 ? v7_after : icache_drain_after;
        if (!clean_and_compare(0x40000000, 0x40000100, KBASE | DEFERRED, false, 0, 0, after,
                               k.ops))
            return int(range_count + f + 1);
    }
    return 0;
}
