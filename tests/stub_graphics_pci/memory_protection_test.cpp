// Image memory protection: the attribute calls made over the code and data
// parts, and the warning of each step that fails.
#include "fixture.h"

// Found by argument lookup, so beside the record rather than in the test's
// own namespace.
bool operator==(const fake_attribute_call &a, const fake_attribute_call &b)
{
    // Every field counts, so a recorded list equals an expected one only when operations,
    // addresses, lengths, attributes and call order all match.
    return a.op == b.op && a.base == b.base && a.length == b.length &&
           a.attributes == b.attributes;
}

std::ostream &operator<<(std::ostream &os, const fake_attribute_call &c)
{
    return os << c.op << "(0x" << std::hex << c.base << ", 0x" << c.length << ", 0x"
              << c.attributes << ")";
}

namespace {

using calls = std::vector<fake_attribute_call>;

// The code part is the first 0x10000 bytes, which leaves a data part of 0x20000 bytes starting at
// 0x40210000.
const UINT32 base = 0x40200000, size = 0x30000, code = 0x10000;

const EFI_STATUS ok = EFI_SUCCESS, bad = EFI_ACCESS_DENIED;

struct protect_case {
    const char *name;
    INT32 threshold;
    uint64_t region_attributes;
    // One answer for each call the steps may make. No row uses all four, because clear and
    // set_data belong to different branches.
    EFI_STATUS get, set_code, clear, set_data;
    UINT32 code_size;
    calls want;
    const char *console;
};

class Protect : public DeviceTest, public ::testing::WithParamInterface<protect_case> {};

TEST_P(Protect, CodeReadOnlyDataNotExecutable)
{
    const protect_case &c = GetParam();
    log_threshold = c.threshold;
    fake_memory_attributes *m = fake_add_memory_attributes();
    m->region_attributes = c.region_attributes;
    m->get_status = c.get;
    // Answers are given in call order: the first "set" is the read-only step on the code, the
    // second the no-execute step on the data. Swapping them would make the wrong step fail.
    m->set_status = {c.set_code, c.set_data};
    m->clear_status = c.clear;
    protect_image_regions(base, size, c.code_size);
    // The whole list is compared, so an extra call after a failed step breaks the test just as a
    // missing one does.
    EXPECT_EQ(m->calls, c.want);
    EXPECT_EQ(fake_console_utf8(), c.console);
}

const fake_attribute_call get_all = {"get", base, size, 0};
const fake_attribute_call code_ro = {"set", base, code, EFI_MEMORY_RO};
const fake_attribute_call code_x = {"clear", base, code, EFI_MEMORY_XP};
// Works out to base 0x40210000 and length 0x20000, directly behind the code part with no gap or
// overlap.
const fake_attribute_call data_xp = {"set", base + code, size - code, EFI_MEMORY_XP};

// The region's attributes pick the third call. With EFI_MEMORY_XP already set, the code part has
// it cleared; without it, the data part has it set. A failed "get" or a failed read-only step ends
// the sequence, so those rows list one and two calls. Threshold 7 lets warnings through, while 4
// hides them without changing the calls.
INSTANTIATE_TEST_SUITE_P(
    MemoryProtection, Protect,
    ::testing::Values(
        protect_case{"region_not_executable", 7, EFI_MEMORY_XP | EFI_MEMORY_WB, ok, ok, ok, ok,
                     code, {get_all, code_ro, code_x}, ""},
        protect_case{"region_executable", 7, EFI_MEMORY_WB, ok, ok, ok, ok, code,
                     {get_all, code_ro, data_xp}, ""},
        protect_case{"get_fails", 7, 0, EFI_NOT_FOUND, ok, ok, ok, code, {get_all},
                     "EFI stub: WARNING: Failed to retrieve memory attributes for image region: "
                     "0x8000000e\r\n"},
        protect_case{"code_read_only_fails", 7, 0, ok, bad, ok, ok, code, {get_all, code_ro},
                     "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        protect_case{"code_executable_fails", 7, EFI_MEMORY_XP, ok, ok, bad, ok, code,
                     {get_all, code_ro, code_x},
                     "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        protect_case{"data_fails", 7, 0, ok, ok, ok, bad, code, {get_all, code_ro, data_xp},
                     "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
        protect_case{"quiet_hides_warnings", 4, 0, ok, ok, ok, bad, code,
                     {get_all, code_ro, data_xp}, ""},
        // all code: the data part is still asked for, with length 0
        protect_case{"code_is_everything", 7, 0, ok, ok, ok, bad, size,
                     {get_all, {"set", base, size, EFI_MEMORY_RO},
                      {"set", base + size, 0, EFI_MEMORY_XP}},
                     "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
        // a code size beyond the region goes no further than the region
        protect_case{"code_beyond_region", 7, 0, ok, ok, ok, ok, size + 0x1000,
                     {get_all, {"set", base, size, EFI_MEMORY_RO},
                      {"set", base + size, 0, EFI_MEMORY_XP}},
                     ""}),
    [](const ::testing::TestParamInfo<protect_case> &info) { return std::string(info.param.name); });

// No attribute protocol is installed here, so the single lookup finds nothing and the function
// returns without a warning.
TEST_F(DeviceTest, NoAttributeProtocolChangesNothing)
{
    protect_image_regions(base, size, code);
    EXPECT_EQ(fake_calls(FAKE_LOCATE_PROTOCOL), 1u);
    EXPECT_EQ(fake_console_utf8(), "");
}

} // namespace
