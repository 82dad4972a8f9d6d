// Bare-metal test of build_identity_section_map (decompressor/cache*.S
// linked in alone) on QEMU's virt board with 3 GiB of RAM, so that page
// directories up to 0xf0004000 can be written: every one of the 4096
// entries is compared with the identity map's rule. Ends QEMU through
// semihosting with status 0, or the number of the first failing case.
#include <stddef.h>
#include <stdint.h>

extern "C" {
// In section_map_start.S: r4 = kernel_base, r3 = flags, then the map
// builder; returns its T.
uint32_t call_build_map(uint32_t kernel_base, uint32_t flags);
[[noreturn]] void exit_status(uint32_t status);
void build_identity_section_map(void);
void boot_entry(void);
int test_main(void);
}

namespace {

// The entry i must hold: the 256 MiB window from T rounded down to 256 KiB
// (modulo 4 GiB; a window that wraps holds nothing) gets 0xc00 | F, the MiB
// of the code's start (boot_entry) and the next one 0xc00 | F | 4, every other
// MiB 0xc12.
uint32_t expected_entry(uint32_t i, uint32_t kernel_base, uint32_t flags, uint32_t code)
{
    uint32_t t = (kernel_base - 0x4000) & ~0x3fffu;
    uint32_t w = t & ~0x3ffffu;
    uint32_t end = w + 0x10000000;
    uint32_t b = i << 20;
    uint32_t m = code >> 20;
    if (i == m || i == ((m + 1) & 0xfff))
        return b | 0xc00 | flags | 4;
    if (w <= b && b < end)
        return b | 0xc00 | flags;
    return b | 0xc12;
}

struct map_case {
    uint32_t kernel_base;
    uint32_t flags;
};

const map_case cases[] = {
    {0x40008000, 0x1e}, // 32 KiB above a 256 MiB boundary: T = R + 16 KiB, window from R
    {0x40008000, 0x0e},
    {0x4fff8000, 0x1e}, // window starting inside a MiB: from the next MiB on
    {0x80008000, 0x0e}, // the code's two MiB outside the window
    {0xe8008000, 0x1e}, // window up to the top of the address space
    {0xf0008000, 0x1e}, // W = 0xf0000000: the window wraps, no entry inside
    {0xfff08000, 0x0e}, // the last page directory below 4 GiB
};

} // namespace

int test_main(void)
{
    const uint32_t code = reinterpret_cast<uintptr_t>(&boot_entry);
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        const map_case &k = cases[c];
        uint32_t t = call_build_map(k.kernel_base, k.flags);
        if (t != ((k.kernel_base - 0x4000) & ~0x3fffu))
            return int(c + 1);
        const uint32_t *pd = reinterpret_cast<const uint32_t *>(t);
        for (uint32_t i = 0; i < 4096; ++i)
            if (pd[i] != expected_entry(i, k.kernel_base, k.flags, code))
                return int(c + 1);
    }
    return 0;
}
