// The event-log table: sizing crypto-agile events against the Spec ID
// header, which protocol and format the log comes from, the log and
// final-events sizes, and what is left when a step fails.
#include "stub/tpm_log.h"

#include "tpm_rng_fixture.h"

namespace {

const EFI_GUID event_log_guid = EVENT_LOG_TABLE_GUID;
const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
const EFI_GUID tcg2_final_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
const EFI_GUID cc_final_guid = EFI_CC_FINAL_EVENTS_TABLE_GUID;

// ---- crypto_agile_event_size ----

struct sizing_case {
    const char *name;
    const char *signature; // 16 bytes
    uint32_t header_pcr, header_type;
    bool header_digest_set;
    std::vector<std::pair<uint16_t, uint16_t>> algorithms;
    std::vector<std::pair<uint16_t, uint16_t>> digests;
    // A size_word other than ~0 is written in place of the real data length, so a row can claim
    // almost 4 GB of data without laying it down.
    uint32_t event_type, data_size, size_word; // size_word ~0: data_size
    uint32_t expected;
};

class EventSizing : public ::testing::TestWithParam<sizing_case> {};

// The builder hands out offsets, and they are turned into pointers only after the last append,
// because a growing vector may move its bytes. An expected 0 means that the event cannot be sized.
TEST_P(EventSizing, SizesAgainstTheSpecIdHeader)
{
    const sizing_case &c = GetParam();
    log_builder log;
    size_t header = log.spec_id(c.algorithms, c.signature, c.header_pcr, c.header_type);
    // The digest follows the 4-byte PCR index and the 4-byte type, and this is the last of its 20
    // bytes. A zero check that stopped early would miss it.
    if (c.header_digest_set)
        log.bytes[header + 8 + 19] = 1;
    size_t event = log.event(9, c.event_type, c.digests, c.data_size, c.size_word);
    EXPECT_EQ(crypto_agile_event_size(log.at(event), log.at(header)), c.expected) << c.name;
}

// Fifteen characters, so the literal's own NUL is the 16th byte of the signature.
const char *good = "Spec ID Event03";
// The text matches, the 16th byte is not the NUL.
const char bad_end[17] = "Spec ID Event03!";

// An event takes 12 bytes for PCR, type and digest count, then 2 bytes of id plus the digest for
// each algorithm, then 4 bytes of data size and the data. SHA-1 with SHA-256 makes 12 + 22 + 34 +
// 4 = 72 before the data. A size word of 0xffffffc0 would bring that to 2^32 + 8, which wraps to
// 8, so 0 is expected. With an id listed twice as 20 and 32 bytes, both digests count as 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSizing,
    ::testing::Values(
        sizing_case{"two digests", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, agile_size(10)},
        sizing_case{"digests in another order than the header's", good, 0, 3, false,
                    sha1_sha256, {{alg_sha256, 32}, {alg_sha1, 20}}, 6, 10, ~0u, agile_size(10)},
        sizing_case{"one algorithm", good, 0, 3, false, {{alg_sha256, 32}}, {{alg_sha256, 32}},
                    13, 0, ~0u, 12 + 34 + 4},
        sizing_case{"the first entry of a repeated id counts", good, 0, 3, false,
                    {{alg_sha1, 20}, {alg_sha1, 32}}, {{alg_sha1, 20}, {alg_sha1, 20}}, 6, 1,
                    ~0u, 12 + 44 + 4 + 1},
        sizing_case{"header PCR not 0", good, 1, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, 0},
        sizing_case{"header not EV_NO_ACTION", good, 0, 4, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, 0},
        sizing_case{"header digest not zero", good, 0, 3, true, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, 0},
        sizing_case{"signature's 16th byte not NUL", bad_end, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, 0},
        sizing_case{"other signature", "Spec ID Event02", 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 10, ~0u, 0},
        sizing_case{"no algorithms", good, 0, 3, false, {}, {}, 6, 10, ~0u, 0},
        sizing_case{"digest count differs", good, 0, 3, false, sha1_sha256, {{alg_sha1, 20}},
                    6, 10, ~0u, 0},
        sizing_case{"algorithm missing from the header", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_unknown, 32}}, 6, 10, ~0u, 0},
        sizing_case{"type 0 with no data", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 0, 0, ~0u, 0},
        sizing_case{"type 0 with data", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 0, 3, ~0u, agile_size(3)},
        sizing_case{"other type with no data", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 3, 0, ~0u, agile_size(0)},
        // The size would not fit in 32 bits: not a small wrapped one.
        sizing_case{"event size past 32 bits", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 0, 0xffffffc0u, 0},
        sizing_case{"event size just within 32 bits", good, 0, 3, false, sha1_sha256,
                    {{alg_sha1, 20}, {alg_sha256, 32}}, 6, 0, 0xffffffffu - agile_size(0),
                    0xffffffffu}));

// ---- fetch_tpm_event_log ----

// A crypto-agile log of three events, a TCG 1.2 log of two, and a
// final-events table under each GUID.
struct firmware_logs {
    log_builder agile, tcg12, tcg2_final, cc_final;
    // Offsets of the start of each log's last event. Firmware reports that start and not the log's
    // end, so the code has to size the last event itself.
    size_t agile_last, tcg12_last;

    firmware_logs()
    {
        agile.spec_id(sha1_sha256);
        agile.event(0, 8, {{alg_sha1, 20}, {alg_sha256, 32}}, 10);
        agile_last = agile.event(9, 6, {{alg_sha1, 20}, {alg_sha256, 32}}, 7);
        agile.fill(16, 0xee); // beyond the last event: not copied

        // A TCG 1.2 event has a fixed part of 32 bytes. The first one takes 32 + 5 = 37, so the
        // last starts at 37 and the log ends at 37 + 32 + 9 = 78, before the filler.
        tcg12.tcg12_event(0, 8, 5);
        tcg12_last = tcg12.tcg12_event(4, 5, 9);
        tcg12.fill(16, 0xee);

        // A final-events table starts with two 64-bit words, the second being the number of
        // events. One event here and two in the other table give the two sources different totals.
        tcg2_final.u64(1);
        tcg2_final.u64(1);
        tcg2_final.event(9, 6, {{alg_sha1, 20}, {alg_sha256, 32}}, 3);
        cc_final.u64(1);
        cc_final.u64(2);
        cc_final.event(9, 6, {{alg_sha1, 20}, {alg_sha256, 32}}, 4);
        cc_final.event(9, 6, {{alg_sha1, 20}, {alg_sha256, 32}}, 6);
    }
    // Addresses in the 64-bit form the protocols report. They hold only while the log is not
    // appended to, which is so once the constructor is done.
    uint64_t agile_at(size_t off) const { return address_of(agile.at(off)); }
    uint64_t tcg12_at(size_t off) const { return address_of(tcg12.at(off)); }
};

// EMPTY is not the same as NO_TABLE: a table is published, but its log has no bytes.
enum log_kind { NO_TABLE, AGILE, TCG12, EMPTY };
// Whose final events should be counted, not which table is present; the test installs both in
// every row.
enum final_kind { NO_FINAL, TCG2_FINAL, CC_FINAL };

struct fetch_case {
    const char *name;
    bool tcg2, cc;
    EFI_STATUS tcg2_format2, tcg2_format1, cc_format2;
    bool format2_at_zero; // TCG2's crypto-agile answer has location 0
    bool format1_at_zero;
    bool last_at_zero;    // the answer that counts has last entry 0
    log_kind expected;
    final_kind preboot;
    // The log formats each protocol is asked for, in order. An empty list means that the protocol
    // must not be asked at all.
    std::vector<UINT32> tcg2_formats, cc_formats;
};

class FetchEventLog : public TpmRngTest, public ::testing::WithParamInterface<fetch_case> {};

TEST_P(FetchEventLog, PublishesTheFirmwaresLog)
{
    const fetch_case &c = GetParam();
    firmware_logs logs;
    // With both tables in place, picking the one of the wrong protocol gives a wrong total and not
    // merely a missing one.
    fake_install_config_table(tcg2_final_guid, logs.tcg2_final.bytes.data());
    fake_install_config_table(cc_final_guid, logs.cc_final.bytes.data());

    fake_tcg2 tcg2;
    fake_cc cc;
    fake_tcg2_init(tcg2);
    fake_cc_init(cc);
    uint64_t agile_last = c.last_at_zero ? 0 : logs.agile_at(logs.agile_last);
    uint64_t tcg12_last = c.last_at_zero ? 0 : logs.tcg12_at(logs.tcg12_last);
    // Each answer is a status, the log's location and its last entry. The two formats point at
    // different logs, so the published bytes show which answer was taken.
    tcg2.format2 = {c.tcg2_format2, c.format2_at_zero ? 0 : logs.agile_at(0), agile_last};
    tcg2.format1 = {c.tcg2_format1, c.format1_at_zero ? 0 : logs.tcg12_at(0), tcg12_last};
    cc.format2 = {c.cc_format2, logs.agile_at(0), agile_last};
    if (c.tcg2)
        fake_install_protocol(nullptr, tcg2_guid, &tcg2.protocol);
    if (c.cc)
        fake_install_protocol(nullptr, cc_guid, &cc.protocol);

    fetch_tpm_event_log();

    EXPECT_EQ(tcg2.formats, c.tcg2_formats) << c.name;
    EXPECT_EQ(cc.formats, c.cc_formats) << c.name;
    EXPECT_EQ(fake_console_utf8(), "") << c.name;
    auto *record = static_cast<const event_log_table *>(fake_config_table(event_log_guid));
    // When no log was obtained, not even an allocation may be tried.
    if (c.expected == NO_TABLE) {
        EXPECT_EQ(record, nullptr) << c.name;
        EXPECT_TRUE(fake_pool_requests.empty()) << c.name;
        return;
    }
    ASSERT_NE(record, nullptr) << c.name;

    std::vector<uint8_t> log;
    UINT32 version = 2;
    // The copy runs to the end of the last event, found by adding its size to its offset. The 16
    // filler bytes after it must stay out.
    if (c.expected == AGILE)
        log.assign(logs.agile.bytes.begin(),
                   logs.agile.bytes.begin() + logs.agile_last + agile_size(7));
    if (c.expected == TCG12) {
        log.assign(logs.tcg12.bytes.begin(), logs.tcg12.bytes.begin() + logs.tcg12_last + 32 + 9);
        version = 1;
    }
    // The total is that of the protocol that gave the log. It is 0 for a TCG 1.2 log, which has no
    // header to size final events with. An empty log still gets its total, because its location
    // still leads to the header.
    UINT32 preboot = c.preboot == TCG2_FINAL ? agile_size(3)
                     : c.preboot == CC_FINAL ? agile_size(4) + agile_size(6)
                                             : 0;
    EXPECT_EQ(record->size, log.size()) << c.name;
    EXPECT_EQ(record->version, version) << c.name;
    EXPECT_EQ(record->final_events_preboot_size, preboot) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(record->log, record->log + record->size), log) << c.name;
    // Three zero bytes must follow the log. They lie within the 12 bytes that the block has beyond
    // the log, the others being the record's own fields.
    const uint8_t *tail = record->log + record->size;
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), std::vector<uint8_t>(3, 0)) << c.name;

    const fake_pool_block *block = fake_pool_info(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, log.size() + 12) << c.name;
    EXPECT_EQ(block->type, EfiACPIReclaimMemory) << c.name;
    fake_keep(record); // the kernel's
}

const EFI_STATUS ok = EFI_SUCCESS, unsupported = EFI_UNSUPPORTED, error = EFI_DEVICE_ERROR;
const std::vector<UINT32> none{}, f2{2}, f2_f1{2, 1};

// The older format is tried when the crypto-agile request fails and also when it succeeds with
// location 0. The confidential-computing protocol is asked for its one format, with no second try,
// and only when TCG2 is absent: a TCG2 failure does not lead to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchEventLog,
    ::testing::Values(
        fetch_case{"TCG2 crypto-agile", true, false, ok, ok, ok, false, false, false, AGILE,
                   TCG2_FINAL, f2, none},
        fetch_case{"TCG2 falls back to TCG 1.2", true, false, unsupported, ok, ok, false, false,
                   false, TCG12, NO_FINAL, f2_f1, none},
        fetch_case{"TCG2 crypto-agile answer at location 0", true, false, ok, ok, ok, true,
                   false, false, TCG12, NO_FINAL, f2_f1, none},
        fetch_case{"TCG2 answers neither format", true, false, unsupported, error, ok, false,
                   false, false, NO_TABLE, NO_FINAL, f2_f1, none},
        fetch_case{"TCG2 TCG 1.2 answer at location 0", true, false, unsupported, ok, ok, false,
                   true, false, NO_TABLE, NO_FINAL, f2_f1, none},
        fetch_case{"only the confidential-computing protocol", false, true, ok, ok, ok, false,
                   false, false, AGILE, CC_FINAL, none, f2},
        fetch_case{"confidential-computing log fails", false, true, ok, ok, error, false, false,
                   false, NO_TABLE, NO_FINAL, none, f2},
        fetch_case{"both protocols: TCG2 alone is asked", true, true, ok, ok, ok, false, false,
                   false, AGILE, TCG2_FINAL, f2, none},
        fetch_case{"neither protocol", false, false, ok, ok, ok, false, false, false, NO_TABLE,
                   NO_FINAL, none, none},
        fetch_case{"last entry 0: an empty log", true, false, ok, ok, ok, false, false, true,
                   EMPTY, TCG2_FINAL, f2, none}));

// ---- publish_event_log_table: sizes ----

struct publish_case {
    const char *name;
    const char *signature;
    uint16_t last_algorithm;       // of the last event's second digest
    bool last_is_header;           // the log holds only its header event
    uint64_t number_of_events;     // of the final-events table
    std::vector<uint16_t> finals;  // second digest's id of each final event
    uint32_t expected_size_extra;  // the last event's bytes counted beyond the distance
    uint32_t expected_preboot;
};

class PublishSizes : public TpmRngTest, public ::testing::WithParamInterface<publish_case> {};

TEST_P(PublishSizes, CountsOnlyWhatCanBeSized)
{
    const publish_case &c = GetParam();
    log_builder log;
    log.spec_id(sha1_sha256, c.signature);
    // Offset 0 makes the header itself the last entry, so the distance between first and last is
    // 0.
    size_t last = 0;
    if (!c.last_is_header) {
        log.event(0, 8, {{alg_sha1, 20}, {alg_sha256, 32}}, 10);
        last = log.event(9, 6, {{alg_sha1, 20}, {c.last_algorithm, 32}}, 7);
    }
    log_builder finals;
    finals.u64(1);
    finals.u64(c.number_of_events);
    for (uint16_t id : c.finals)
        finals.event(9, 6, {{alg_sha1, 20}, {id, 32}}, 5);
    finals.fill(64, 0); // zeros beyond: an event that cannot be sized

    publish_event_log_table(2, address_of(log.at(0)), address_of(log.at(last)), 0,
                            finals.bytes.data());

    auto *record = static_cast<const event_log_table *>(fake_config_table(event_log_guid));
    ASSERT_NE(record, nullptr) << c.name;
    // The size is the distance from the first event to the last plus the last event's own size. If
    // that event cannot be sized it adds 0 and the log stops just before it.
    EXPECT_EQ(record->size, last + c.expected_size_extra) << c.name;
    // Counting ends at the first event without a size, since the start of the next one is then
    // unknown. With a known, an unknown and a known algorithm the total is one event, 72 + 5 = 77,
    // and the third is not reached.
    EXPECT_EQ(record->final_events_preboot_size, c.expected_preboot) << c.name;
    EXPECT_EQ(std::memcmp(record->log, log.at(0), record->size), 0) << c.name;
    fake_keep(record);
}

const uint16_t sha256 = alg_sha256, unknown = alg_unknown;

// The header has the older layout, with its digest where a crypto-agile event has its digest
// count. Sized as such an event it shows a count of 0 against the two algorithms declared, so it
// adds nothing. The number of final events is taken as a signed 32-bit value: 0x100000000 becomes
// 0 and 0x80000001 becomes negative, and both end the count before the first event.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishSizes,
    ::testing::Values(
        publish_case{"valid log and final events", good, sha256, false, 2, {sha256, sha256},
                     agile_size(7), 2 * agile_size(5)},
        publish_case{"header only: its zero digest is no digest count", good, sha256, true, 0,
                     {}, 0, 0},
        publish_case{"last event of an unknown algorithm: the distance alone", good, unknown,
                     false, 0, {}, 0, 0},
        publish_case{"final events stop at the first that cannot be sized", good, sha256, false,
                     3, {sha256, unknown, sha256}, agile_size(7), agile_size(5)},
        publish_case{"more final events counted than there are", good, sha256, false, 5,
                     {sha256, sha256}, agile_size(7), 2 * agile_size(5)},
        publish_case{"no final events", good, sha256, false, 0, {sha256}, agile_size(7), 0},
        publish_case{"a count whose low 32 bits are 0", good, sha256, false, 0x100000000ull,
                     {sha256}, agile_size(7), 0},
        publish_case{"a count whose low 32 bits are negative", good, sha256, false, 0x80000001u,
                     {sha256}, agile_size(7), 0},
        publish_case{"signature without its NUL: nothing can be sized", bad_end, sha256, false, 1,
                     {sha256}, 0, 0}));

// A null final-events pointer is allowed and gives a total of 0. The log itself is sized as usual,
// with 72 + 1 bytes for its last event.
TEST_F(TpmRngTest, EventLogWithoutFinalEventsTable)
{
    log_builder log;
    log.spec_id(sha1_sha256);
    size_t last = log.event(9, 6, {{alg_sha1, 20}, {alg_sha256, 32}}, 1);
    publish_event_log_table(2, address_of(log.at(0)), address_of(log.at(last)), 1, nullptr);
    auto *record = static_cast<const event_log_table *>(fake_config_table(event_log_guid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, last + agile_size(1));
    EXPECT_EQ(record->final_events_preboot_size, 0u);
    fake_keep(record);
}

// ---- failures ----

TEST_F(TpmRngTest, EventLogAllocationFailsWithItsError)
{
    log_builder log;
    size_t last = log.tcg12_event(0, 8, 3);
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    publish_event_log_table(1, address_of(log.at(0)), address_of(log.at(last)), 0, nullptr);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_FALSE(fake_has_config_table(event_log_guid));
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

TEST_F(TpmRngTest, EventLogInstallFailureFreesTheRecord)
{
    log_builder log;
    size_t last = log.tcg12_event(0, 8, 3);
    fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
    publish_event_log_table(1, address_of(log.at(0)), address_of(log.at(last)), 0, nullptr);
    // A failed install is silent, unlike a failed allocation. What remains to check is that the
    // record was freed, once, and that no table points to it.
    EXPECT_EQ(fake_console_utf8(), "");
    EXPECT_FALSE(fake_has_config_table(event_log_guid));
    EXPECT_EQ(fake_calls(FAKE_FREE_POOL), 1u);
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

// A last event whose size word is absurd: its sum with the distance would
// wrap to a small size and publish a wrong log; it saturates instead and
// the allocation fails.
TEST_F(TpmRngTest, EventLogAbsurdSizeFailsTheAllocation)
{
    log_builder log;
    log.tcg12_event(0, 8, 3);
    // Taken before the append, so it is the offset of the event built by hand below: 32 + 3 = 35.
    size_t last = log.bytes.size();
    // PCR, type, a 20-byte zero digest and the size word, written singly so that no data has to
    // follow. The event's size would be 32 + 0xfffffff0 = 0x100000010, which 32 bits cut to 16,
    // and with the 35 bytes before it a request for about 51 bytes would succeed.
    log.u32(4), log.u32(5), log.fill(20, 0), log.u32(0xfffffff0u);
    publish_event_log_table(1, address_of(log.at(0)), address_of(log.at(last)), 0, nullptr);
    ASSERT_EQ(fake_pool_requests.size(), 1u);
    // No failure is injected in this test: the fake pool turns down a request of this size by
    // itself, and the message is that of any failed allocation.
    EXPECT_EQ(fake_pool_requests[0].size, 0xffffffffu);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_FALSE(fake_has_config_table(event_log_guid));
}

} // namespace
