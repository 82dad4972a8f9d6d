// The two entry conventions of the boot decompressor and the register use of
// its processor-level routines (start-up, cache table, hypervisor shim).
// Usable from C++ and from preprocessed assembly.
#pragma once

// Kernel entry: r0 = 0, r1 = machine type, r2 = boot-information address.
// On the firmware path the machine type is this value.
#define BOOT_FIRMWARE_MACHINE_TYPE 0xffffffff

// Processor modes and control bits.
#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_A_BIT 0x100
#define PSR_I_BIT 0x80
#define PSR_F_BIT 0x40
#define PSR_SVC_MASKED (PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT) // 0xd3

// The debug monitor's supervisor call and its request for supervisor mode.
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17

#ifdef __ASSEMBLER__
// Start-up state, kept in registers from phase to phase. Every routine that
// the start-up calls (caches_on_by_processor, caches_off_by_processor,
// caches_clean_range, hyp_call_set_vector_base) keeps these and sp; it may
// change r0-r3, r5, r9-r12 and lr. memory_start_from_dt and unpack_kernel
// follow the procedure-call standard (they keep r4-r11 and sp).
// hyp_shim_setup is the exception: it may change r4 and r7 (the kernel base
// and the machine type, which the start-up does not hold yet) and keeps
// every other register.
#define KBASE r4        // kernel base; bit 0 = caches-deferred flag
#define MOVE_OFFSET r6  // distance of a move, held across the clean after it
#define MACH_TYPE r7    // machine type
#define BOOT_INFO r8    // boot-information address (device tree or tag list)
// caches_clean_range takes its range [start, end) in r0 and r1.
// hyp_call_set_vector_base takes the new vector base in r0.
#define CACHES_DEFERRED 1 // bit 0 of KBASE
#else
#include <stdint.h>
extern "C" {
// The firmware hand-over: r0 = the kernel image address (bit 0 clear), r1 =
// the device tree, r2 = its total size. The memory from 16 KiB below the
// kernel address (rounded down to 16 KiB) to the kernel's end must be free.
[[noreturn]] void firmware_stub_handoff(uint32_t kernel, const void *dtb, uint32_t dtb_size);

// Adds the load offset to the global offset table, once in total however
// often it is called (what the table holds is recorded in ".data"), and
// returns the offset. Code that reads memory through the table before the
// start-up runs (libfdt reads its stack guard that way) calls this first.
uint32_t boot_apply_load_offset(void);
}
#endif
