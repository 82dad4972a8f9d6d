// The CPU-state table at entry and exit and the refusal of processors
// without long-descriptor translation tables.
#include "stub/cpu_state.h"
#include "stub/firmware.h"
#include "stub_fixture.h"

namespace {

// The key under which the stub publishes its CPU-state table; the tests look it up in the fake's
// configuration tables to see whether the table was installed, kept or withdrawn.
const EFI_GUID entry_state_guid = ENTRY_STATE_TABLE_GUID;

// The two control registers usually disagree on bit 0, so a read of the wrong one shows: in
// "hypervisor, MMU off" sctlr is 1 while hsctlr ends in 8.
struct entry_case {
    const char *name;
    UINT32 cpsr;
    UINT32 sctlr;
    UINT32 hsctlr;
    const char *message;
    UINT32 control; // expected control_entry
};

class CpuStateAtEntry : public StubTest, public ::testing::WithParamInterface<entry_case> {};

TEST_P(CpuStateAtEntry, RecordsModeAndControlRegister)
{
    const entry_case &c = GetParam();
    fake_cpu.cpsr = c.cpsr;
    fake_cpu.sctlr = c.sctlr;
    fake_cpu.hsctlr = c.hsctlr;
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fake_console_utf8(), c.message) << c.name;
    // The installed table must be the very block cpu_state points at, because the exit words are
    // later written through that pointer.
    ASSERT_EQ(fake_config_table(entry_state_guid), cpu_state);
    EXPECT_EQ(cpu_state->cpsr_entry, c.cpsr);
    EXPECT_EQ(cpu_state->control_entry, c.control);
    const fake_pool_block *block = fake_pool_info(cpu_state);
    ASSERT_NE(block, nullptr);
    // Four 32-bit words: mode and control register, at entry and at exit.
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
    // The exit words are not written until the hand-over.
    EXPECT_EQ(cpu_state->cpsr_exit, 0xa5a5a5a5u);
    // 0xa5 is what fake_allocate_pool fills new blocks with, so even a written zero would be
    // noticed.
    EXPECT_EQ(cpu_state->control_exit, 0xa5a5a5a5u);
    // The table is meant to outlive the call, so it is exempted from the leak report in
    // fake_firmware_finish.
    fake_keep(cpu_state);
}

// The mode is in the low five bits of cpsr: 0x1da gives 0x1a for hypervisor, 0x1d3 gives 0x13 for
// supervisor, and 0x1f and 0x16 are reported as SVC too. Bit 0 of the chosen control register is
// the MMU: 0x30c51879 is on, 0x30c51878 off.
INSTANTIATE_TEST_SUITE_P(
    CpuState, CpuStateAtEntry,
    ::testing::Values(
        entry_case{"hypervisor, MMU on", 0x600001da, 0x0, 0x30c51879,
                   "EFI stub: Entering in HYP mode with MMU enabled\r\n", 0x30c51879},
        entry_case{"hypervisor, MMU off", 0x1da, 0x1, 0x30c51878,
                   "EFI stub: Entering in HYP mode with MMU disabled\r\n", 0x30c51878},
        entry_case{"supervisor, MMU off", 0x600001d3, 0x00c50078, 0x1,
                   "EFI stub: Entering in SVC mode with MMU disabled\r\n", 0x00c50078},
        entry_case{"supervisor, MMU on", 0x1d3, 0x00c5187d, 0x0,
                   "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
        entry_case{"system mode counts as SVC", 0x1df, 0x00c5187d, 0x0,
                   "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
        entry_case{"monitor mode counts as SVC", 0x1d6, 0x00c5187c, 0x0,
                   "EFI stub: Entering in SVC mode with MMU disabled\r\n", 0x00c5187c}));

struct vmsa_case {
    UINT32 field;
    bool accepted;
};

class LpaeCheck : public StubTest, public ::testing::WithParamInterface<vmsa_case> {};

TEST_P(LpaeCheck, NeedsVmsaFieldFiveToSeven)
{
    const vmsa_case &c = GetParam();
    // The field is the low four bits, zero in the constant, so values up to 15 can be put in
    // without touching the others.
    fake_cpu.id_mmfr0 = 0x10201100 | c.field;
    EFI_STATUS status = check_cpu_and_record_state();
    if (c.accepted) {
        EXPECT_EQ(status, EFI_SUCCESS) << "field " << c.field;
        EXPECT_TRUE(fake_has_config_table(entry_state_guid));
        fake_keep(cpu_state);
    } else {
        EXPECT_EQ(status, EFI_UNSUPPORTED) << "field " << c.field;
        EXPECT_EQ(fake_console_utf8(),
                  "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                  "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
        EXPECT_FALSE(fake_has_config_table(entry_state_guid));
        // On refusal the block is freed as well as withdrawn; a table left installed would point
        // at freed memory.
        EXPECT_EQ(fake_live_pool_blocks(), 0u);
        // Installed, then taken back.
        EXPECT_EQ(fake_calls(FAKE_INSTALL_CONFIGURATION_TABLE), 2u);
    }
}

// Tries both sides of each edge: 4 and 5, 7 and 8.
INSTANTIATE_TEST_SUITE_P(CpuState, LpaeCheck,
                         ::testing::Values(vmsa_case{0, false}, vmsa_case{3, false},
                                           vmsa_case{4, false}, vmsa_case{5, true},
                                           vmsa_case{6, true}, vmsa_case{7, true},
                                           vmsa_case{8, false}, vmsa_case{15, false}));

TEST_F(StubTest, CpuStateWithoutPoolFails)
{
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
    // The entry line comes first because the mode is reported before the block is allocated.
    EXPECT_EQ(fake_console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                                   "EFI stub: ERROR: allocate_pool() failed\r\n");
    EXPECT_FALSE(fake_has_config_table(entry_state_guid));
}

TEST_F(StubTest, CpuStateTableThatCannotBeInstalledIsFreed)
{
    fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                                   "EFI stub: ERROR: install_configuration_table() failed\r\n");
    // The block has no other owner once the installation has failed, so the function has to free
    // it before it returns the status.
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

TEST_F(StubTest, QuietHidesTheEntryLine)
{
    // The entry line is informational and falls under this threshold; the state is recorded all
    // the same.
    log_threshold = LOG_THRESHOLD_QUIET;
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    EXPECT_EQ(fake_console_utf8(), "");
    fake_keep(cpu_state);
}

TEST_F(StubTest, ExitStateFollowsTheModeAtHandOver)
{
    fake_cpu.cpsr = 0x1d3;
    fake_cpu.sctlr = 0x00c5187d;
    // Differs from sctlr, so the exit word tells which register was read.
    fake_cpu.hsctlr = 0x30c50878;
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    fake_keep(cpu_state);

    // Boot services are gone by now: nothing may be printed or called.
    fake_fw().exited = true;
    // The processor has moved to hypervisor mode since entry, so the exit state must come from
    // hsctlr.
    fake_cpu.cpsr = 0x1da;
    record_cpu_state_at_exit();
    // The entry words stay as they were recorded; the exit writes its own pair.
    EXPECT_EQ(cpu_state->cpsr_entry, 0x1d3u);
    EXPECT_EQ(cpu_state->control_entry, 0x00c5187du);
    EXPECT_EQ(cpu_state->cpsr_exit, 0x1dau);
    EXPECT_EQ(cpu_state->control_exit, 0x30c50878u);

    // Back in supervisor mode: a second call reads the mode afresh and overwrites the earlier exit
    // word.
    fake_cpu.cpsr = 0x1d3;
    fake_cpu.sctlr = 0x00c50878;
    record_cpu_state_at_exit();
    EXPECT_EQ(cpu_state->control_exit, 0x00c50878u);
    // Lets later boot-service calls through again, which the fake would otherwise report as
    // failures.
    fake_fw().exited = false;
}

} // namespace
