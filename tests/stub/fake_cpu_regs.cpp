// Host stand-ins for the stub's register reads. HSCTLR can only be read in
// hypervisor mode; reading it in another mode fails the test, as it would
// trap on the processor.
#include "fake_cpu_regs.h"

#include <gtest/gtest.h>

#include "stub/cpu_regs.h"

fake_cpu_registers fake_cpu;

void fake_cpu_reset()
{
    fake_cpu = {0x600001d3, 0x00c5187d, 0x30c51878, 0x10201105};
}

UINT32 read_cpsr(void)
{
    return fake_cpu.cpsr;
}

UINT32 read_control_register(bool hyp)
{
    if (hyp != ((fake_cpu.cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP))
        ADD_FAILURE() << (hyp ? "HSCTLR read outside hypervisor mode"
                              : "SCTLR read in hypervisor mode");
    return hyp ? fake_cpu.hsctlr : fake_cpu.sctlr;
}

UINT32 read_id_mmfr0(void)
{
    return fake_cpu.id_mmfr0;
}
