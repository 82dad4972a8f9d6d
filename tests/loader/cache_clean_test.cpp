// Bare-metal test of caches_clean_range on an ARMv7 core (decompressor/
// cache*.S linked in alone, the real dispatcher picking the CPUID row) on
// QEMU's virt board in supervisor mode, with every CP15 c7 operation trapped
// to the hypervisor and recorded (cache_clean_start.S): the lines cleaned by
// address and the barriers after them. A loop that wraps past 4 GiB fills
// the record and ends the run at once. Ends QEMU through semihosting with
// status 0, or the number of the first failing case.
#include <stddef.h>
#include <stdint.h>

extern "C" {
// In cache_clean_start.S.
uint32_t call_clean(uint32_t start, uint32_t end, uint32_t kernel_base);
[[noreturn]] void exit_status(uint32_t status);
extern volatile uint32_t trap_count;
extern volatile uint32_t trap_log[][2]; // HSR, value of the register
int test_main(void);
}

namespace {

// A trapped CP15 operation's fields in HSR: Opc2, Opc1, CRn, CRm and the
// direction; the register number and the condition are left out.
constexpr uint32_t HSR_OP_MASK = 0x000ffc1f;
constexpr uint32_t cp15_write(uint32_t crn, uint32_t crm, uint32_t opc2)
{
    return (opc2 << 17) | (crn << 10) | (crm << 1);
}
constexpr uint32_t DCCIMVAC = cp15_write(7, 14, 1);
constexpr uint32_t DSB = cp15_write(7, 10, 4);
constexpr uint32_t ICIALLU = cp15_write(7, 5, 0);
constexpr uint32_t ISB = cp15_write(7, 5, 4);

constexpr uint32_t SCTLR_CP15BEN = 1u << 5;
constexpr uint32_t DEFERRED = 1; // bit 0 of the kernel base
constexpr uint32_t KBASE = 0x40008000;
constexpr uint32_t LINE = 64; // 4 << CTR[19:16] on the Cortex-A15

struct clean_case {
    uint32_t start, end, kernel_base;
    uint32_t first_line, lines; // the lines cleaned, in order
};

const clean_case cases[] = {
    {0x40000000, 0x40000100, KBASE, 0x40000000, 4},
    {0x40000010, 0x40000081, KBASE, 0x40000000, 3},  // partial lines at both ends
    {0x7fffff80, 0x80000080, KBASE, 0x7fffff80, 4},  // across 2 GiB
    {0x7fffff00, 0x80000000, KBASE, 0x7fffff00, 4},  // ends with the last line below 2 GiB
    {0xffffff00, 0x00000000, KBASE, 0xffffff00, 4},  // up to the top of memory
    {0xffffff80, 0xffffffff, KBASE, 0xffffff80, 2},  // ends in the last line of memory
    {0x40001000, 0x40001000, KBASE, 0, 0},           // empty, line-aligned
    {0x40001010, 0x40001010, KBASE, 0x40001000, 1},  // empty: the line holding start
    {0x40000000, 0x40000100, KBASE | DEFERRED, 0, 0}, // deferred: no data-cache work
};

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

bool run_case(const clean_case &k)
{
    // With CP15BEN clear the routine must set it (also when deferred)
    // before its barriers, or they are undefined.
    write_sctlr(read_sctlr() & ~SCTLR_CP15BEN);
    trap_count = 0;
    if (call_clean(k.start, k.end, k.kernel_base) != 0)
        return false;
    if (!(read_sctlr() & SCTLR_CP15BEN) || trap_count != k.lines + 4)
        return false;
    for (uint32_t n = 0; n < k.lines; ++n)
        if (!logged(n, DCCIMVAC) || trap_log[n][1] != k.first_line + n * LINE)
            return false;
    const uint32_t after[] = {DSB, ICIALLU, DSB, ISB};
    for (uint32_t n = 0; n < 4; ++n)
        if (!logged(k.lines + n, after[n]))
            return false;
    return true;
}

} // namespace

int test_main(void)
{
    uint32_t ctr;
    asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));
    uint32_t id_mmfr1;
    asm volatile("mrc p15, 0, %0, c0, c1, 5" : "=r"(id_mmfr1));
    // The cases are for a core that cleans by address in 64-byte lines.
    if ((4u << ((ctr >> 16) & 0xf)) != LINE || (id_mmfr1 & 0x000f0000) != 0)
        return 100;
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c)
        if (!run_case(cases[c]))
            return int(c + 1);
    return 0;
}
