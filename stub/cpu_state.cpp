// The CPU-state table: the mode and control register at entry and at the
// hand-over, and the check that the processor can run this LPAE kernel.
#include "cpu_state.h"
#include "console.h"
#include "cpu_regs.h"
#include "firmware.h"

cpu_state_record *cpu_state;

// The VMSA support field read as a signed 4-bit number must reach this:
// 5 and up (to 7) offer the long-descriptor translation tables.
static const INT32 vmsa_lpae_minimum = 5;

static bool is_hyp(UINT32 cpsr)
{
    return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
}

EFI_STATUS check_cpu_and_record_state(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const EFI_GUID entry_state_table_guid = ENTRY_STATE_TABLE_GUID;

    UINT32 cpsr = read_cpsr();
    bool hyp = is_hyp(cpsr);
    UINT32 control = read_control_register(hyp);
    log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                (control & CONTROL_MMU_ENABLE) ? "en" : "dis");

    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record),
                                         reinterpret_cast<VOID **>(&cpu_state));
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_state->cpsr_entry = cpsr;
    cpu_state->control_entry = control;

    // Installed before the test, so that a refusal always has a table to
    // take back.
    status = bs->InstallConfigurationTable(&entry_state_table_guid, cpu_state);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(cpu_state);
        return status;
    }

    UINT32 vmsa = read_id_mmfr0() & ID_MMFR0_VMSA_MASK;
    INT32 vmsa_signed = (vmsa & 0x8) ? static_cast<INT32>(vmsa) - 16 : static_cast<INT32>(vmsa);
    if (vmsa_signed < vmsa_lpae_minimum) {
        log_message(LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
        bs->InstallConfigurationTable(&entry_state_table_guid, nullptr);
        bs->FreePool(cpu_state);
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_cpu_state_at_exit(void)
{
    UINT32 cpsr = read_cpsr();
    cpu_state->cpsr_exit = cpsr;
    cpu_state->control_exit = read_control_register(is_hyp(cpsr));
}
