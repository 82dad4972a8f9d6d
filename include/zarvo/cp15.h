// Processor control values the cache table and the hypervisor shim use:
// control-register bits, section-descriptor bits and the identity map's
// layout. Plain numbers, for C++ and preprocessed assembly alike.
#pragma once

// SCTLR (the control register of older cores).
#define SCTLR_M (1 << 0)        // MMU or protection unit
#define SCTLR_A (1 << 1)        // alignment check
#define SCTLR_C (1 << 2)        // data or unified cache
#define SCTLR_W (1 << 3)        // write buffer
#define SCTLR_BIT4 (1 << 4)
#define SCTLR_CP15BEN (1 << 5)  // ARMv7: CP15 barrier operations
#define SCTLR_I (1 << 12)       // instruction cache
#define SCTLR_RR (1 << 14)      // replacement strategy
#define SCTLR_U (1 << 22)       // unaligned access
#define SCTLR_TRE (1 << 28)     // TEX remap

// HSCTLR, the hypervisor's control register.
#define HSCTLR_M (1 << 0)
#define HSCTLR_C (1 << 2)
#define HSCTLR_CP15BEN (1 << 5) // CP15 barrier operations in HYP mode
#define HSCTLR_I (1 << 12)
#define HSCTLR_TE (1 << 30)
// Bits of HSCTLR and HCPTR that read as one and must be written as one
// (or as read): writing 0 there is unpredictable.
#define HSCTLR_RES1 0x30c50818
#define HCPTR_RES1 0x000033ff

// The identity section map: 4096 one-MiB sections, 16 KiB below the kernel
// base; the 256 MiB window from the directory (rounded down to 256 KiB) is
// cacheable and bufferable.
#define SECTION_SHIFT 20
#define PAGE_DIR_WINDOW_SIZE 0x10000000
#define PAGE_DIR_WINDOW_SHIFT 18   // the window starts on a 256 KiB boundary
#define SECTION_AP_FULL 0xc00      // AP = 0b11
#define SECTION_BIT4 0x010         // XN on ARMv6/ARMv7; should be 1 before
#define SECTION_C 0x008
#define SECTION_B 0x004
#define SECTION_TYPE 0x002
#define SECTION_UNCACHED (SECTION_AP_FULL | SECTION_BIT4 | SECTION_TYPE)  // 0xc12
// The RAM flags F the MMU routines pass for the window.
#define SECTION_RAM_FLAGS_V4 (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)  // 0x1e
#define SECTION_RAM_FLAGS_V7 (SECTION_C | SECTION_B | SECTION_TYPE)                 // 0x0e

// The MMU rows' domain access: all managers, or domain 0 client (ARMv7).
#define DACR_ALL_MANAGER 0xffffffff
#define DACR_V7 0xfffffffd

// The protection-unit rows: region 7 covers all 4 GiB, cacheable,
// bufferable and with full access; every other region has no access.
#define PU_REGION7_ALL 0x3f        // base 0, size code 0x1f, enabled
#define PU_REGION7_BIT 0x80
#define PU_REGION7_FULL_ACCESS 0xc000
