// The test kernel: checks that its whole image arrived, looks at the device
// tree it was given and prints one report line of key=value fields through
// ARM semihosting, then ends the emulator with the result as exit status.
#include "report.h"

void kernel_main(const entry_record *rec)
{
    const uint8_t *base = _start;
    size_t size;
    const bool intact = image_intact(&size);

    report_line l;
    start_report(l, "ZARVO-TEST-KERNEL", rec);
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
    report_processor_state(l, rec->cpsr, reinterpret_cast<uintptr_t>(base));
    emit(l);
    exit_emulator(intact ? 0 : 1);
}
