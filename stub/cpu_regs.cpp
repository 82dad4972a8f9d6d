// Register reads for the target processor; host tests replace this file.
#include "cpu_regs.h"

UINT32 read_cpsr(void)
{
    UINT32 value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

UINT32 read_control_register(bool hyp)
{
    UINT32 value;
    if (hyp)
        asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value)); // HSCTLR
    else
        asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value)); // SCTLR
    return value;
}

UINT32 read_id_mmfr0(void)
{
    UINT32 value;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
    return value;
}
