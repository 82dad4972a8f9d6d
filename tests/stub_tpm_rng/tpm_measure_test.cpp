// Measurements into PCR 9: the tagged-event record passed to the protocol,
// which protocol is used, and the warning and status of each failure.
#include "stub/tpm_measure.h"

#include "tpm_rng_fixture.h"

namespace {

const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
// EFI_VOLUME_FULL: a status the stub has no name for.
const EFI_STATUS volume_full = EFI_ERROR_BIT | 11;

// The record as the TCG formats lay it out, built here independently.
std::vector<uint8_t> expected_record(uint32_t pcr, uint32_t event_id, const std::string &text)
{
    log_builder b;
    uint32_t data_len = text.size() + 1;
    b.u32(26 + data_len);
    // The event header's own size: 4 for this word, 2 for the version, 4 for the register and 4
    // for the event type.
    b.u32(14);
    b.u16(1);
    b.u32(pcr);
    b.u32(6);
    b.u32(event_id);
    b.u32(data_len);
    for (char ch : text)
        b.u8(ch);
    // The closing NUL belongs to the tag's data and is included in data_len above.
    b.u8(0);
    return b.bytes;
}

struct measure_case {
    const char *name;
    bool tcg2, cc;
    UINT32 index;
    uint32_t expected_pcr; // in the record's PCRIndex
    const char *text;
    uint32_t event_id;
};

class Measure : public TpmRngTest, public ::testing::WithParamInterface<measure_case> {};

TEST_P(Measure, PassesATaggedEventForTheData)
{
    const measure_case &c = GetParam();
    fake_tcg2 tcg2;
    fake_cc cc;
    fake_tcg2_init(tcg2);
    fake_cc_init(cc);
    // Differs from 9, so the record shows whether the mapped register or the PCR number was
    // written into it.
    cc.mr_index = 3;
    if (c.tcg2)
        fake_install_protocol(nullptr, tcg2_guid, &tcg2.protocol);
    if (c.cc)
        fake_install_protocol(nullptr, cc_guid, &cc.protocol);
    std::vector<uint8_t> data(100, 0x77);

    EXPECT_EQ(extend_pcr_with_tag_event(reinterpret_cast<uintptr_t>(data.data()), 100, c.index),
              EFI_SUCCESS)
        << c.name;

    const std::vector<fake_hash_call> &hashes = c.tcg2 ? tcg2.hashes : cc.hashes;
    // With both protocols installed the data must be measured once. The one not chosen may not see
    // a hash call.
    EXPECT_TRUE((c.tcg2 ? cc.hashes : tcg2.hashes).empty()) << c.name;
    ASSERT_EQ(hashes.size(), 1u) << c.name;
    EXPECT_EQ(hashes[0].flags, 0u);
    // The protocol gets the caller's own buffer and length. Just the record describing them is
    // built in the pool.
    EXPECT_EQ(hashes[0].address, reinterpret_cast<uintptr_t>(data.data()));
    EXPECT_EQ(hashes[0].length, 100u);
    EXPECT_TRUE(hashes[0].record_in_pool);
    EXPECT_EQ(hashes[0].record, expected_record(c.expected_pcr, c.event_id, c.text)) << c.name;
    // The mapping is asked for PCR 9, once, and only on the confidential-computing path; TCG2
    // takes the PCR number as it is.
    EXPECT_EQ(cc.mapped, c.tcg2 ? std::vector<UINT32>{} : std::vector<UINT32>{9}) << c.name;

    ASSERT_EQ(fake_pool_requests.size(), 1u);
    EXPECT_EQ(fake_pool_requests[0].type, EfiLoaderData);
    EXPECT_EQ(fake_pool_requests[0].size, 26 + std::string(c.text).size() + 1);
    EXPECT_EQ(fake_live_pool_blocks(), 0u); // freed right after the call
    EXPECT_EQ(fake_console_utf8(), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Measure,
    ::testing::Values(
        measure_case{"load options through TCG2", true, false, TPM_EVENT_LOAD_OPTIONS, 9,
                     "LOADED_IMAGE::LoadOptions", 0x8F3B22ED},
        measure_case{"initial RAM disk through TCG2", true, false, TPM_EVENT_INITRD, 9,
                     "Zarvo initrd", 0x8F3B22EC},
        measure_case{"both protocols: TCG2 alone", true, true, TPM_EVENT_INITRD, 9,
                     "Zarvo initrd", 0x8F3B22EC},
        measure_case{"confidential computing: the mapped register", false, true,
                     TPM_EVENT_LOAD_OPTIONS, 3, "LOADED_IMAGE::LoadOptions", 0x8F3B22ED}));

// The interface decides, not LocateProtocol's status.
TEST_F(TpmRngTest, MeasureUsesAnInterfaceGivenWithAnError)
{
    fake_tcg2 tcg2;
    fake_tcg2_init(tcg2);
    fake_locate_error_guid = tcg2_guid;
    fake_locate_error_interface = &tcg2.protocol;
    // The data address is passed on to the protocol and not read by the code under test, so it
    // need not point at real memory.
    EXPECT_EQ(extend_pcr_with_tag_event(0x1000, 8, TPM_EVENT_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tcg2.hashes.size(), 1u);
}

// The map status matters only on the confidential-computing path. A request that fails still
// counts in allocates, which is false just where the mapping fails, because the register must be
// known before the record is built.
struct measure_failure {
    const char *name;
    bool tcg2;          // else the confidential-computing protocol
    EFI_STATUS map, hash;
    bool pool_fails;
    UINT32 index;
    EFI_STATUS expected;
    bool allocates;
};

class MeasureFailure : public TpmRngTest,
                       public ::testing::WithParamInterface<measure_failure> {};

TEST_P(MeasureFailure, WarnsWithTheStatus)
{
    const measure_failure &c = GetParam();
    fake_tcg2 tcg2;
    fake_cc cc;
    fake_tcg2_init(tcg2);
    fake_cc_init(cc);
    tcg2.hash_status = cc.hash_status = c.hash;
    cc.map_status = c.map;
    if (c.tcg2)
        fake_install_protocol(nullptr, tcg2_guid, &tcg2.protocol);
    else
        fake_install_protocol(nullptr, cc_guid, &cc.protocol);
    if (c.pool_fails)
        fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(extend_pcr_with_tag_event(0x2000, 16, c.index), c.expected) << c.name;
    char status[16];
    // The status is printed as bare lower-case hex, without padding or a name, so one with no name
    // in the stub prints like the others.
    std::snprintf(status, sizeof status, "%x", c.expected);
    // The number in the message is the index the caller passed, not the event id stored in the
    // record.
    EXPECT_EQ(fake_console_utf8(), "EFI stub: WARNING: Failed to measure data for event " +
                                       std::to_string(c.index) + ": 0x" + status + "\r\n")
        << c.name;
    EXPECT_EQ(fake_pool_requests.size(), c.allocates ? 1u : 0u) << c.name;
    EXPECT_EQ(fake_live_pool_blocks(), 0u) << c.name;
    // A record that was made is freed before the warning is printed.
    if (c.allocates && !c.pool_fails) {
        // One entry for each free, holding how much the console had printed by then. Zero shows
        // that the warning came later.
        ASSERT_EQ(fake_console_at_free.size(), 1u);
        EXPECT_EQ(fake_console_at_free[0], 0u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasureFailure,
    ::testing::Values(
        measure_failure{"TCG2 hash fails for the initial RAM disk", true, EFI_SUCCESS,
                        EFI_DEVICE_ERROR, false, TPM_EVENT_INITRD, EFI_DEVICE_ERROR, true},
        measure_failure{"confidential-computing hash fails", false, EFI_SUCCESS,
                        volume_full, false, TPM_EVENT_LOAD_OPTIONS,
                        volume_full, true},
        measure_failure{"register mapping fails", false, EFI_INVALID_PARAMETER, EFI_SUCCESS,
                        false, TPM_EVENT_LOAD_OPTIONS, EFI_INVALID_PARAMETER, false},
        measure_failure{"record allocation fails", true, EFI_SUCCESS, EFI_SUCCESS, true,
                        TPM_EVENT_INITRD, EFI_OUT_OF_RESOURCES, true}));

TEST_F(TpmRngTest, MeasureWithoutProtocolIsUnsupportedAndSilent)
{
    // Having no protocol is a normal state and not a failed measurement: the status tells the
    // caller, with no warning and no allocation. The two lookups are one for each protocol.
    EXPECT_EQ(extend_pcr_with_tag_event(0x1000, 8, TPM_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fake_console_utf8(), "");
    EXPECT_TRUE(fake_pool_requests.empty());
    EXPECT_EQ(fake_calls(FAKE_LOCATE_PROTOCOL), 2u);
}

} // namespace
