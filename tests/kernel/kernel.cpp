// The test kernel: checks that its whole image arrived, looks at the device
// tree it was given and prints one report line of key=value fields through
// ARM semihosting, then ends the emulator with the result as exit status.
#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

struct entry_record {
    uint32_t r0, r1, r2, cpsr, sctlr, hsctlr;
    uint32_t cntvct_lo, cntvct_hi, cntfrq;
};

extern "C" {
extern const uint8_t _start[];
// The checksum that the build stored in the image's last word, over
// everything before it.
extern const uint32_t kernel_checksum;
[[noreturn]] void kernel_main(const entry_record *rec);
// Appends the processor fields (processor.cpp); returns the new length.
size_t report_processor_state(char *text, size_t len, size_t cap, uint32_t cpsr, uintptr_t base);
}

namespace {

uint32_t semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void *r1 asm("r1") = arg;
    asm volatile("svc #0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

struct line {
    char text[1536];
    size_t len;
};

void put(line &l, const char *s)
{
    while (*s && l.len + 1 < sizeof l.text)
        l.text[l.len++] = *s++;
}

void put_hex(line &l, const char *key, uint32_t v)
{
    put(l, " ");
    put(l, key);
    char buf[12] = "=0x";
    for (int i = 0; i < 8; ++i)
        buf[3 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    buf[11] = 0;
    put(l, buf);
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// FNV-1a over words: cheap on ARMv4 and sensitive to order and position.
uint32_t checksum(const uint8_t *p, size_t n)
{
    uint32_t h = 0x811c9dc5;
    const uint32_t *w = reinterpret_cast<const uint32_t *>(p);
    for (size_t i = 0; i < n / 4; ++i)
        h = (h ^ w[i]) * 0x01000193;
    return h;
}

} // namespace

void kernel_main(const entry_record *rec)
{
    const uint8_t *base = _start;
    const uint8_t *sum_word = reinterpret_cast<const uint8_t *>(&kernel_checksum);
    const size_t size = static_cast<size_t>(sum_word - base);
    const bool intact = checksum(base, size) == kernel_checksum;

    line l;
    l.len = 0;
    put(l, "ZARVO-TEST-KERNEL");
    put_hex(l, "r0", rec->r0);
    put_hex(l, "r1", rec->r1);
    put_hex(l, "r2", rec->r2);
    put_hex(l, "cpsr", rec->cpsr);
    put_hex(l, "sctlr", rec->sctlr);
    put_hex(l, "hsctlr", rec->hsctlr);
    put_hex(l, "base", reinterpret_cast<uintptr_t>(base));
    put_hex(l, "size", static_cast<uint32_t>(size + 4));
    put(l, intact ? " intact=1" : " intact=0");
    // A device tree in r2: its magic and total size.
    const uint32_t r2 = rec->r2;
    const uint8_t *fdt = reinterpret_cast<const uint8_t *>(r2);
    const bool has_fdt = r2 && (r2 & 3) == 0 && be32(fdt) == 0xd00dfeed;
    put(l, has_fdt ? " fdt=1" : " fdt=0");
    if (has_fdt)
        put_hex(l, "fdt_size", be32(fdt + 4));
    put_hex(l, "cntvct_hi", rec->cntvct_hi);
    put_hex(l, "cntvct_lo", rec->cntvct_lo);
    put_hex(l, "cntfrq", rec->cntfrq);
    l.len = report_processor_state(l.text, l.len, sizeof l.text, rec->cpsr, reinterpret_cast<uintptr_t>(base));
    put(l, "\n");
    l.text[l.len] = 0;
    semihost(0x04, l.text); // SYS_WRITE0

    // SYS_EXIT_EXTENDED: ADP_Stopped_ApplicationExit with the exit status.
    const uint32_t block[2] = {0x20026, intact ? 0u : 1u};
    semihost(0x20, block);
    for (;;) {
    }
}
