// The processor state at entry and at hand-over, published for the kernel,
// and the refusal of a processor without the long-descriptor format.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// The CPU-state configuration table's record; the kernel reads it.
struct cpu_state_record {
    UINT32 cpsr_entry;
    UINT32 control_entry; // HSCTLR in hypervisor mode, else SCTLR
    UINT32 cpsr_exit;
    UINT32 control_exit;
};

// ef79e4aa-3c3d-4989-b902-07a943e550d2
#define ENTRY_STATE_TABLE_GUID                                                                 \
    {                                                                                          \
        0xef79e4aa, 0x3c3d, 0x4989, { 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2 }         \
    }

extern cpu_state_record *cpu_state;

EFI_STATUS check_cpu_and_record_state(void);
// Only after check_cpu_and_record_state succeeded; boot services may be gone.
void record_cpu_state_at_exit(void);

} // extern "C"

static_assert(sizeof(cpu_state_record) == 16);
