// What the test kernels share: the record entry.S fills at the first
// instruction, the report line of key=value fields, ARM semihosting and the
// image checksum.
#pragma once
#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

// Filled by entry.S before anything else runs.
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
}

inline uint32_t semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void *r1 asm("r1") = arg;
    asm volatile("svc #0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// One line of the report; room is always kept for the newline and the NUL.
struct report_line {
    char text[1536];
    size_t len;
};

inline void put_n(report_line &l, const char *s, size_t n)
{
    for (size_t i = 0; i < n && s[i] && l.len + 2 < sizeof l.text; i++)
        l.text[l.len++] = s[i];
}

inline void put(report_line &l, const char *s)
{
    put_n(l, s, sizeof l.text);
}

inline void put_hex(report_line &l, const char *key, uint32_t v)
{
    put(l, " ");
    put(l, key);
    char buf[12] = "=0x";
    for (int i = 0; i < 8; ++i)
        buf[3 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    buf[11] = 0;
    put(l, buf);
}

inline void put_flag(report_line &l, const char *key, bool v)
{
    put(l, " ");
    put(l, key);
    put(l, v ? "=1" : "=0");
}

// Ends the line, writes it to the host (SYS_WRITE0) and starts a new one.
inline void emit(report_line &l)
{
    l.text[l.len++] = '\n';
    l.text[l.len] = 0;
    semihost(0x04, l.text);
    l.len = 0;
}

// SYS_EXIT_EXTENDED: ends the emulator with this exit status.
[[noreturn]] inline void exit_emulator(uint32_t status)
{
    const uint32_t block[2] = {0x20026, status};
    semihost(0x20, block);
    for (;;) {
    }
}

inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// FNV-1a over words: cheap on ARMv4 and sensitive to order and position.
inline uint32_t image_checksum(const uint8_t *p, size_t n)
{
    uint32_t h = 0x811c9dc5;
    const uint32_t *w = reinterpret_cast<const uint32_t *>(p);
    for (size_t i = 0; i < n / 4; ++i)
        h = (h ^ w[i]) * 0x01000193;
    return h;
}

// Whether the whole image arrived: the checksum over everything before the
// last word equals the one the build stored there. size gets that length.
inline bool image_intact(size_t *size)
{
    *size = static_cast<size_t>(reinterpret_cast<const uint8_t *>(&kernel_checksum) - _start);
    return image_checksum(_start, *size) == kernel_checksum;
}

// Starts the report line: its tag and the registers at entry.
inline void start_report(report_line &l, const char *tag, const entry_record *rec)
{
    l.len = 0;
    put(l, tag);
    put_hex(l, "r0", rec->r0);
    put_hex(l, "r1", rec->r1);
    put_hex(l, "r2", rec->r2);
    put_hex(l, "cpsr", rec->cpsr);
    put_hex(l, "sctlr", rec->sctlr);
}

// Appends the processor fields (processor.cpp).
void report_processor_state(report_line &l, uint32_t cpsr, uintptr_t base);
