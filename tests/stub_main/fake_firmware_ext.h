// What the boot-sequence tests need of the fake firmware beyond the shared
// one: partial page frees, a firmware that forbids every boot service but
// GetMemoryMap and ExitBootServices once ExitBootServices has been called,
// a record of the frees, and the hand-over to the decompressor caught.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zarvo/efi.h"

struct fake_page_free {
    uint64_t address;
    UINTN pages;
};

struct fake_handoff {
    bool reached;
    UINT32 kernel;
    const void *tree;
    UINT32 tree_size;
    std::vector<uint8_t> tree_copy; // the tree as it was handed over
};

extern std::vector<fake_page_free> fake_page_frees;
extern fake_handoff fake_handoff_seen;
extern unsigned fake_got_fixups; // calls of boot_apply_load_offset
// What the image records of its kernel: the decompressed size and the
// zero-initialised data (by default a few MiB, as the test kernel's).
extern uint32_t fake_kernel_size;
extern uint32_t fake_kernel_bss;

// Thrown by the stand-in of firmware_stub_handoff, which never returns.
struct handoff_reached {};

// Call after fake_firmware_start.
void fake_ext_install();
// ExitBootServices calls so far, whatever they answered.
unsigned fake_exit_calls();
// Replaces the scripted map (the live page blocks stay listed).
void fake_map_set(const std::vector<EFI_MEMORY_DESCRIPTOR> &map);
