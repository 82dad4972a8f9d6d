// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include <optional>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "stub/secure_boot.h"

namespace {

// These tests put variables into the fake firmware, call query_secure_boot_state and check the
// state, the console and the number of reads. The rows show the path of the decision: SecureBoot
// is read first, and if it is absent or unusable nothing else is read. SetupMode comes next, even
// when SecureBoot is 0, and MokSBStateRT is read only if those two leave Secure Boot on. The read
// count therefore shows at which variable the query stopped.
const EFI_GUID global_guid = {0x8be4df61, 0x93ca, 0x11d2,
                              {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
const EFI_GUID mok_guid = {0x605dab50, 0xe046, 0x4300,
                           {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// nv and volatile_rt differ only in the non-volatile bit. That bit decides whether a MokSBStateRT
// of 1 counts: stored as non-volatile it is ignored.
const UINT32 nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                  EFI_VARIABLE_RUNTIME_ACCESS;
const UINT32 volatile_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const char enabled_line[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char error_line[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// In the rows, variable{{0}} is one byte of value 0 and variable{{1, 0}} is two bytes, since the
// inner braces list the elements. Attributes left out mean volatile.
struct variable {
    std::vector<uint8_t> data;
    UINT32 attributes = volatile_rt;
};

struct state_case {
    const char *what;
    // An empty optional, written {} in the rows, means that the variable does not exist, which is
    // different from a variable with unexpected content.
    std::optional<variable> secure_boot, setup_mode, mok_state;
    int state;
    const char *console;
    unsigned reads; // GetVariable calls
};

class SecureBootTest : public FilesTest, public ::testing::WithParamInterface<state_case> {};

TEST_P(SecureBootTest, StateFromTheVariables)
{
    const state_case &c = GetParam();
    if (c.secure_boot)
        fake_set_variable(u"SecureBoot", global_guid, c.secure_boot->attributes,
                          c.secure_boot->data);
    if (c.setup_mode)
        fake_set_variable(u"SetupMode", global_guid, c.setup_mode->attributes,
                          c.setup_mode->data);
    if (c.mok_state)
        fake_set_variable(u"MokSBStateRT", mok_guid, c.mok_state->attributes,
                          c.mok_state->data);
    EXPECT_EQ(query_secure_boot_state(), c.state);
    EXPECT_EQ(fake_console_utf8(), c.console);
    // Checks the order as well as the result: 1 stops at SecureBoot, 2 at SetupMode, and 3 reaches
    // MokSBStateRT.
    EXPECT_EQ(fake_calls(FAKE_GET_VARIABLE), c.reads);
}

const variable on = {{1}, nv}, off = {{0}, nv};

// The three variables are judged differently. Any nonzero single byte in SecureBoot means on, but
// SetupMode and MokSBStateRT count only as exactly one byte of value 1. A wrong size makes
// SecureBoot unknown, while for the other two it is as if they were not set.
INSTANTIATE_TEST_SUITE_P(
    Variables, SecureBootTest,
    ::testing::Values(
        state_case{"no SecureBoot", {}, {}, {}, secure_boot_disabled, "", 1},
        state_case{"SecureBoot of two bytes", variable{{1, 0}, nv}, {}, {}, secure_boot_unknown,
                   error_line, 1},
        state_case{"SecureBoot off", off, variable{{0}}, {}, secure_boot_disabled, "", 2},
        state_case{"setup mode", on, variable{{1}}, {}, secure_boot_disabled, "", 2},
        state_case{"on, nothing else", on, {}, {}, secure_boot_enabled, enabled_line, 3},
        state_case{"MokSBStateRT 1, volatile", on, variable{{0}}, variable{{1}, volatile_rt},
                   secure_boot_disabled, "", 3},
        state_case{"MokSBStateRT 1, non-volatile", on, variable{{0}}, variable{{1}, nv},
                   secure_boot_enabled, enabled_line, 3},
        state_case{"MokSBStateRT 0", on, variable{{0}}, variable{{0}}, secure_boot_enabled,
                   enabled_line, 3},
        state_case{"MokSBStateRT 2", on, variable{{0}}, variable{{2}}, secure_boot_enabled,
                   enabled_line, 3},
        state_case{"MokSBStateRT of two bytes", on, {}, variable{{1, 1}}, secure_boot_enabled,
                   enabled_line, 3},
        state_case{"SecureBoot 2 counts as on", variable{{2}, nv}, {}, {}, secure_boot_enabled,
                   enabled_line, 3},
        state_case{"SetupMode 2 is not setup mode", on, variable{{2}}, {}, secure_boot_enabled,
                   enabled_line, 3},
        state_case{"SetupMode of two bytes counts as 0", on, variable{{1, 1}}, {},
                   secure_boot_enabled, enabled_line, 3}),
    case_name());

TEST_F(FilesTest, SecureBootReadFailureOtherThanAbsence)
{
    // Absence means disabled, but a device error on the same first read leaves the state
    // undetermined, so it must give unknown and the error line.
    fake_fail(FAKE_GET_VARIABLE, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), secure_boot_unknown);
    EXPECT_EQ(fake_console_utf8(), error_line);
}

TEST_F(FilesTest, SecureBootLinesFollowTheThreshold)
{
    fake_set_variable(u"SecureBoot", global_guid, nv, {1});
    // At the quiet threshold the "enabled" line is dropped while the error line still prints. The
    // returned state does not depend on the threshold.
    log_threshold = LOG_THRESHOLD_QUIET;
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
    EXPECT_EQ(fake_console_utf8(), "");
    // The failing call is numbered from the start of the test. The first query made three reads,
    // so this picks the fourth, the SecureBoot read of the second query.
    fake_fail(FAKE_GET_VARIABLE, fake_calls(FAKE_GET_VARIABLE) + 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), secure_boot_unknown);
    EXPECT_EQ(fake_console_utf8(), error_line);
}

} // namespace
