// The processor registers the stub reads. On the target these are single
// instructions (cpu_regs.cpp); host tests supply their own values.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Mode field of the CPSR and the value of hypervisor mode.
#define CPSR_MODE_MASK 0x1f
#define CPSR_MODE_HYP 0x1a
// Bit 0 of SCTLR and HSCTLR: the MMU is on.
#define CONTROL_MMU_ENABLE 0x1
// ID_MMFR0 bits [3:0]: VMSA support.
#define ID_MMFR0_VMSA_MASK 0xf

UINT32 read_cpsr(void);
// HSCTLR when hyp is set (readable only in hypervisor mode), else SCTLR.
UINT32 read_control_register(bool hyp);
UINT32 read_id_mmfr0(void);

} // extern "C"
