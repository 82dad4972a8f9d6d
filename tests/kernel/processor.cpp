// The test kernel's processor fields: what the boot decompressor's cache,
// MMU and hypervisor code left behind, read at kernel entry. QEMU models no
// caches, so the registers and the page directory are the evidence.
#include "report.h"

namespace {

#define CP15_READ(op1, crn, crm, op2)                                                        \
    ({                                                                                       \
        uint32_t v_;                                                                         \
        asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_));       \
        v_;                                                                                  \
    })

// The identity section map 16 KiB below the kernel base (rounded down to
// 16 KiB): how many sections carry RAM flags (C set), the first and last of
// them, their low 12 bits (0xfff when they differ), and how many are the
// uncached 0xc12 kind. A section whose base is not its own MiB counts in
// neither.
void report_page_directory(report_line &o, uintptr_t base)
{
    const uint32_t *pd = reinterpret_cast<const uint32_t *>((base - 0x4000) & ~uintptr_t(0x3fff));
    uint32_t ram = 0, uncached = 0, first = 0, last = 0, bits = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        uint32_t e = pd[i];
        if ((e >> 20) != i)
            continue;
        uint32_t low = e & 0xfff;
        if (low == 0xc12) {
            ++uncached;
        } else if ((low & 0xffb) == 0xc0a || (low & 0xffb) == 0xc1a) {
            if (ram == 0) {
                first = i << 20;
                bits = low;
            } else if (bits != low) {
                bits = 0xfff;
            }
            last = i << 20;
            ++ram;
        }
    }
    put_hex(o, "pd", reinterpret_cast<uintptr_t>(pd));
    put_hex(o, "pd_ram", ram);
    put_hex(o, "pd_ram_first", first);
    put_hex(o, "pd_ram_last", last);
    put_hex(o, "pd_ram_bits", bits);
    put_hex(o, "pd_unc", uncached);
}

// HVBAR holds a table shaped like hyp_kernel_entry_vectors: endless loops
// but for slot 0x08 (to code that reads HSCTLR) and slot 0x14 (to code that
// sets r0 = 0, r1 = r7, r2 = r8 and jumps to r4, the decompressor's
// jump_to_kernel).
bool is_kernel_entry_vectors(uint32_t hvbar)
{
    const uint32_t *v = reinterpret_cast<const uint32_t *>(hvbar);
    auto target = [&](int slot) {
        uint32_t insn = v[slot];
        int32_t offset = int32_t(insn << 8) >> 6;
        return reinterpret_cast<const uint32_t *>(hvbar + 4 * slot + 8 + offset);
    };
    const int loops[] = {0, 1, 3, 4, 6, 7};
    for (int slot : loops)
        if (v[slot] != 0xeafffffe)
            return false;
    if ((v[2] >> 24) != 0xea || (v[5] >> 24) != 0xea)
        return false;
    const uint32_t *mmu_off = target(2);
    const uint32_t *jump = target(5);
    return mmu_off[0] == 0xee910f10 && jump[0] == 0xe3a00000 && jump[1] == 0xe1a01007 &&
           jump[2] == 0xe1a02008 && jump[3] == 0xe1a0f004;
}

} // namespace

void report_processor_state(report_line &o, uint32_t cpsr, uintptr_t base)
{
    const uint32_t midr = CP15_READ(0, c0, c0, 0);
    put_hex(o, "midr", midr);
    const uint32_t arch = (midr >> 16) & 0xf;
    const bool cpuid = arch == 0xf && (midr & 0xf000) != 0 && (midr & 0xf000) != 0x7000;
    const uint32_t pu = midr & 0xff00ff00;
    if (pu == 0x41009400 || pu == 0x41007400) {
        // Protection unit: region 7 and the per-region bits.
        put_hex(o, "pu_dcache", CP15_READ(0, c2, c0, 0));
        put_hex(o, "pu_icache", CP15_READ(0, c2, c0, 1));
        put_hex(o, "pu_dbuf", CP15_READ(0, c3, c0, 0));
        put_hex(o, "pu_dap", CP15_READ(0, c5, c0, 0));
        put_hex(o, "pu_iap", CP15_READ(0, c5, c0, 1));
        put_hex(o, "pu_r7d", CP15_READ(0, c6, c7, 0));
        put_hex(o, "pu_r7i", CP15_READ(0, c6, c7, 1));
    } else if (!cpuid || (CP15_READ(0, c0, c1, 4) & 0xf) != 0) {
        // An MMU: domains, translation base, and the page directory.
        put_hex(o, "dacr", CP15_READ(0, c3, c0, 0));
        put_hex(o, "ttbr0", CP15_READ(0, c2, c0, 0));
        if (cpuid)
            put_hex(o, "ttbcr", CP15_READ(0, c2, c0, 2));
        report_page_directory(o, base);
    } else {
        // CPUID scheme without an MMU: no page directory may be written.
        report_page_directory(o, base);
    }
    if ((cpsr & 0x1f) == 0x1a) {
        const uint32_t hvbar = CP15_READ(4, c12, c0, 0);
        put_hex(o, "hvbar", hvbar);
        put(o, is_kernel_entry_vectors(hvbar) ? " hvec=1" : " hvec=0");
        put_hex(o, "hcr", CP15_READ(4, c1, c1, 0));
        put_hex(o, "hcptr", CP15_READ(4, c1, c1, 2));
        put_hex(o, "hstr", CP15_READ(4, c1, c1, 3));
        put_hex(o, "hdcr", CP15_READ(4, c1, c1, 1));
        put(o, CP15_READ(4, c0, c0, 0) == midr ? " vpidr=midr" : " vpidr=other");
        put(o, CP15_READ(4, c0, c0, 5) == CP15_READ(0, c0, c0, 5) ? " vmpidr=mpidr" : " vmpidr=other");
        if (CP15_READ(0, c0, c1, 1) >> 28) {
            const uint32_t hsre = CP15_READ(4, c12, c9, 5);
            put_hex(o, "icc_hsre", hsre);
            if (hsre & 1)
                put_hex(o, "ich_hcr", CP15_READ(4, c12, c11, 0));
        }
    }
}
