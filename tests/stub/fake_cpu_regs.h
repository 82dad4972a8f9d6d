// The register values the stub reads in host tests, in place of the
// processor's.
#pragma once
#include "zarvo/efi.h"

struct fake_cpu_registers {
    UINT32 cpsr;
    UINT32 sctlr;
    UINT32 hsctlr;
    UINT32 id_mmfr0;
};

extern fake_cpu_registers fake_cpu;

// Supervisor mode, MMU on, VMSA field 5 (long descriptors).
void fake_cpu_reset();
