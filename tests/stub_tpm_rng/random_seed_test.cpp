// The random-seed table: which sources fill it and in what order, the room
// fixed before they are read, the earlier table's fate, and what each
// failure prints, returns and leaves behind.
#include "stub/random_seed.h"

#include "tpm_rng_fixture.h"

namespace {

const EFI_GUID seed_guid = SEED_RECORD_TABLE_GUID;
const EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
const std::u16string seed_variable = u"RandomSeed";

const std::string alloc_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Bytes that count up from a start value and wrap at 256. The tests start each source elsewhere
// (0x30 for the variable, 0xa0 for the earlier table), so one comparison shows both which source a
// byte came from and its place in it.
std::vector<uint8_t> pattern(size_t n, uint8_t from)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(from + i);
    return v;
}

// The 32 bytes a table should hold when the protocol filled it, worked out index by index for the
// raw or the default algorithm. The length is fixed because the tests expect each seed request to
// the protocol to be for 32 bytes.
std::vector<uint8_t> rng_bytes(bool raw)
{
    std::vector<uint8_t> v(32);
    for (size_t i = 0; i < 32; i++)
        v[i] = fake_rng_byte(raw, i);
    return v;
}

enum rng_source { NO_RNG, RAW, DEFAULT };

// One row of the table test. The fields down to pool_fails set up the firmware and the rest say
// what must result. The rows fill them by position, so a new or moved field means changing every
// row.
struct seed_case {
    const char *name;
    bool rng;
    EFI_STATUS raw, default_;   // GetRNG's answers
    int variable;               // bytes of "RandomSeed"; -1: none
    int earlier;                // size word of an earlier table; -1: none
    // EFI_SUCCESS in these and in install means that no failure is injected. A read failure
    // concerns the second GetVariable call, so the size probe before it still works and room for
    // the variable is still reserved.
    EFI_STATUS read, del;       // the variable's read and deletion
    EFI_STATUS install;
    bool pool_fails;
    // what comes out
    EFI_STATUS result;
    // The sources whose bytes reach the published table. A row whose call fails leaves them at
    // NO_RNG and false, even if a source was present and room was set aside for it.
    rng_source from_rng;
    bool variable_used, earlier_used;
    // The size asked for, also when the request fails: 4 bytes for the size word, 32 if the
    // protocol is there, the variable's bytes, and the earlier table's if it has 1 to 512. For
    // example 4 + 32 + 8 + 24 = 68 with all three sources.
    UINT32 allocation; // 0: none made
    std::string console;
};

class PublishSeed : public TpmRngTest, public ::testing::WithParamInterface<seed_case> {};

TEST_P(PublishSeed, JoinsTheSourcesIntoOneTable)
{
    const seed_case &c = GetParam();
    fake_rng rng;
    fake_rng_init(rng);
    rng.raw_status = c.raw;
    rng.default_status = c.default_;
    if (c.rng)
        fake_install_protocol(nullptr, rng_guid, &rng.protocol);
    std::vector<uint8_t> variable = pattern(c.variable > 0 ? c.variable : 0, 0x30);
    if (c.variable >= 0)
        fake_set_variable(seed_variable, seed_guid, 7, variable);
    // Stays null when the row has no earlier table. The failure check below relies on that:
    // comparing the installed table with this pointer then means that no table may be installed.
    random_seed_table *earlier = nullptr;
    std::vector<uint8_t> earlier_seed = pattern(c.earlier > 0 ? c.earlier : 0, 0xa0);
    if (c.earlier >= 0) {
        // The earlier table comes from the same fake pool as the code's own memory, so the test
        // can ask later whether it was freed and what it held at that moment. The extra 4 bytes
        // are its size word.
        ASSERT_EQ(system_table->BootServices->AllocatePool(
                      EfiACPIReclaimMemory, 4 + earlier_seed.size(),
                      reinterpret_cast<VOID **>(&earlier)),
                  EFI_SUCCESS);
        earlier->size = c.earlier;
        if (!earlier_seed.empty())
            std::memcpy(earlier->seed, earlier_seed.data(), earlier_seed.size());
        fake_install_config_table(seed_guid, earlier);
        // The request made for the earlier table is dropped from the records, so that the checks
        // below count just what the call under test asks for and frees.
        fake_pool_requests.clear();
        fake_freed_contents.clear();
    }
    // The first GetVariable call is the size probe. Failing the second one gives a variable that
    // was found, and had room reserved, but could not be read.
    if (c.read)
        fake_fail(FAKE_GET_VARIABLE, 2, c.read);
    if (c.del)
        fake_fail(FAKE_SET_VARIABLE, 1, c.del);
    if (c.install)
        fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, c.install);
    // Building the earlier table may already have used one AllocatePool call, so the failing call
    // is numbered from the current count and not simply as the first.
    if (c.pool_fails)
        fake_fail(FAKE_ALLOCATE_POOL, fake_calls(FAKE_ALLOCATE_POOL) + 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(publish_random_seed(), c.result) << c.name;
    EXPECT_EQ(fake_console_utf8(), c.console) << c.name;

    // Whatever the number of sources, there is one request for the whole record. A row with 0
    // expects the call to give up before asking for memory.
    if (c.allocation) {
        ASSERT_EQ(fake_pool_requests.size(), 1u) << c.name;
        EXPECT_EQ(fake_pool_requests[0].size, c.allocation) << c.name;
        EXPECT_EQ(fake_pool_requests[0].type, EfiACPIReclaimMemory) << c.name;
    } else {
        EXPECT_TRUE(fake_pool_requests.empty()) << c.name;
    }

    // The variable is gone only when it was read and deleted.
    bool deleted = c.variable >= 0 && c.read == 0 && c.del == 0 && c.allocation && !c.pool_fails;
    // Without a variable the lookup finds nothing from the start, hence the first half of the
    // condition. In the other rows the variable must survive a failed read or a failed deletion,
    // since its bytes were then not used and would be lost for nothing.
    EXPECT_EQ(fake_get_variable(seed_variable, seed_guid) == nullptr, c.variable < 0 || deleted)
        << c.name;

    auto *table = static_cast<random_seed_table *>(fake_config_table(seed_guid));
    if (c.result != EFI_SUCCESS) {
        // Nothing new: a record that was made was cleared, then freed.
        EXPECT_EQ(table, earlier) << c.name;
        // The last block freed must be the new record, with all its bytes zero including the size
        // word, so no seed bytes are left in freed memory. When the allocation itself failed there
        // is no record to look at.
        if (c.allocation && !c.pool_fails) {
            ASSERT_FALSE(fake_freed_contents.empty());
            EXPECT_EQ(fake_freed_contents.back(), std::vector<uint8_t>(c.allocation, 0))
                << c.name;
        }
    } else {
        ASSERT_NE(table, nullptr);
        // The new table has to be a block of its own, also when it takes in the earlier seed. The
        // earlier one is not extended in place.
        ASSERT_NE(table, earlier) << c.name;
        // The expected seed is joined in a fixed order: protocol, variable, earlier table. With 8
        // variable bytes and an earlier seed of 24, the protocol fills bytes 0 to 31, the variable
        // 32 to 39 and the earlier seed 40 to 63.
        std::vector<uint8_t> seed;
        if (c.from_rng != NO_RNG)
            seed = rng_bytes(c.from_rng == RAW);
        if (c.variable_used)
            seed.insert(seed.end(), variable.begin(), variable.end());
        if (c.earlier_used)
            seed.insert(seed.end(), earlier_seed.begin(), earlier_seed.end());
        // Building the vector from table->size checks length and bytes together. The size counts
        // what was really written and can be less than the room: a variable that could not be
        // deleted leaves 32 bytes in a record allocated with 52.
        EXPECT_EQ(std::vector<uint8_t>(table->seed, table->seed + table->size), seed) << c.name;
        fake_keep(table);
    }

    // A copied earlier table is cleared and freed; any other stays as it was.
    if (c.earlier >= 0) {
        // An earlier table is given up only once its replacement is installed. When the install
        // fails it must still be there with its bytes intact, because it is then the one seed
        // left.
        if (c.earlier_used && c.result == EFI_SUCCESS) {
            EXPECT_EQ(fake_pool_info(earlier), nullptr) << c.name;
            // One block was freed in all, the earlier table, so the new record is still allocated.
            ASSERT_EQ(fake_freed_contents.size(), 1u);
            // An earlier table of 40 bytes is freed as 44 bytes: the first four still hold 40 and
            // the other 40 are zero.
            std::vector<uint8_t> cleared(4 + earlier_seed.size(), 0);
            std::memcpy(cleared.data(), &c.earlier, 4); // the size word is left
            EXPECT_EQ(fake_freed_contents[0], cleared) << c.name;
        } else {
            ASSERT_NE(fake_pool_info(earlier), nullptr) << c.name;
            EXPECT_EQ(earlier->size, static_cast<UINT32>(c.earlier));
            EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + earlier_seed.size()),
                      earlier_seed)
                << c.name;
            fake_keep(earlier); // the earlier stage's
        }
    }
}

const EFI_STATUS ok = EFI_SUCCESS, unsupported = EFI_UNSUPPORTED, error = EFI_DEVICE_ERROR,
                 protect = EFI_WRITE_PROTECTED, no_room = EFI_OUT_OF_RESOURCES;

// An earlier table does not count as a source of its own: alone it gives EFI_NOT_FOUND with no
// allocation and no message. When other sources fail beside it, the retaining line follows the
// warning. The returned error is that of the last step tried, so raw unsupported followed by a
// device error from the default algorithm returns the device error. Only EFI_UNSUPPORTED from the
// raw request leads to the second one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishSeed,
    ::testing::Values(
        seed_case{"protocol only", true, ok, ok, -1, -1, 0, 0, 0, false, ok, RAW, false, false,
                  36, ""},
        seed_case{"raw unsupported: the default algorithm", true, unsupported, ok, -1, -1, 0, 0,
                  0, false, ok, DEFAULT, false, false, 36, ""},
        seed_case{"raw fails otherwise: no retry, the variable alone", true, error, ok, 64, -1,
                  0, 0, 0, false, ok, NO_RNG, true, false, 100, ""},
        seed_case{"variable then earlier table", false, ok, ok, 16, 40, 0, 0, 0, false, ok,
                  NO_RNG, true, true, 60, ""},
        seed_case{"all three sources in order", true, ok, ok, 8, 24, 0, 0, 0, false, ok, RAW,
                  true, true, 68, ""},
        seed_case{"earlier table of 512 bytes is taken", true, ok, ok, -1, 512, 0, 0, 0, false,
                  ok, RAW, false, true, 548, ""},
        seed_case{"earlier table of 513 bytes is left out", true, ok, ok, -1, 513, 0, 0, 0,
                  false, ok, RAW, false, false, 36, ""},
        seed_case{"earlier table of 0 bytes is left out", true, ok, ok, -1, 0, 0, 0, 0, false,
                  ok, RAW, false, false, 36, ""},
        seed_case{"both algorithms fail", true, unsupported, error, -1, -1, 0, 0, 0, false,
                  error, NO_RNG, false, false, 36, obtain_warning},
        seed_case{"variable cannot be read", false, ok, ok, 16, -1, error, 0, 0, false, error,
                  NO_RNG, false, false, 20, obtain_warning},
        seed_case{"variable cannot be deleted", false, ok, ok, 16, -1, 0, protect, 0, false,
                  protect, NO_RNG, false, false, 20, obtain_warning},
        seed_case{"variable not deleted, protocol bytes only", true, ok, ok, 16, -1, 0, protect,
                  0, false, ok, RAW, false, false, 52, ""},
        seed_case{"only an earlier table: nothing done", false, ok, ok, -1, 40, 0, 0, 0, false,
                  EFI_NOT_FOUND, NO_RNG, false, false, 0, ""},
        seed_case{"no source at all", false, ok, ok, -1, -1, 0, 0, 0, false, EFI_NOT_FOUND,
                  NO_RNG, false, false, 0, ""},
        seed_case{"protocol fails beside an earlier table", true, error, ok, -1, 40, 0, 0, 0,
                  false, error, NO_RNG, false, false, 76, obtain_warning + retaining},
        seed_case{"allocation fails", true, ok, ok, -1, -1, 0, 0, 0, true, no_room, NO_RNG,
                  false, false, 36, alloc_warning},
        seed_case{"allocation fails beside an earlier table", true, ok, ok, -1, 40, 0, 0, 0, true,
                  no_room, NO_RNG, false, false, 76, alloc_warning + retaining},
        seed_case{"install fails: the earlier table is kept whole", true, ok, ok, -1, 40, 0, 0,
                  no_room, false, no_room, NO_RNG, false, false, 76,
                  obtain_warning + retaining}));

// The variable changes between the size probe and the read: the record's
// room stays what the probe reported.
struct variable_change {
    const char *name;
    size_t probed, read;
    UINT32 table_size;
    bool deleted;
};

class SeedVariableChanges : public TpmRngTest,
                            public ::testing::WithParamInterface<variable_change> {};

TEST_P(SeedVariableChanges, KeepsToTheRoomReserved)
{
    const variable_change &c = GetParam();
    fake_rng rng;
    fake_rng_init(rng);
    fake_install_protocol(nullptr, rng_guid, &rng.protocol);
    fake_set_variable(seed_variable, seed_guid, 7, pattern(c.probed, 0x30));
    // Starts at 0x60 and not at 0x30, so bytes of the variable as it was first probed would show
    // up in the comparison.
    std::vector<uint8_t> now = pattern(c.read, 0x60);
    // Swaps the variable right after the first GetVariable call, so the size probe sees the old
    // value and the read that follows sees the new one.
    fake_after_get_variable = [&](unsigned call) {
        if (call == 1)
            fake_set_variable(seed_variable, seed_guid, 7, now);
    };

    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS) << c.name;
    ASSERT_EQ(fake_pool_requests.size(), 1u);
    // Both rows ask for 4 + 32 + 16 = 52 bytes. The shrunk variable then gives a table size of 32
    // + 10 = 42, and the grown one, which does not fit in 16 bytes, leaves the 32 protocol bytes
    // alone.
    EXPECT_EQ(fake_pool_requests[0].size, 4 + 32 + c.probed) << c.name;
    auto *table = static_cast<random_seed_table *>(fake_config_table(seed_guid));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, c.table_size) << c.name;
    std::vector<uint8_t> seed = rng_bytes(true);
    if (c.deleted)
        seed.insert(seed.end(), now.begin(), now.end());
    EXPECT_EQ(std::vector<uint8_t>(table->seed, table->seed + table->size), seed) << c.name;
    EXPECT_EQ(fake_get_variable(seed_variable, seed_guid) == nullptr, c.deleted) << c.name;
    fake_keep(table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedVariableChanges,
    ::testing::Values(
        // Too large to read now; only the 16 reserved bytes are cleared.
        variable_change{"grew past the room", 16, 200, 32, false},
        variable_change{"shrank: its new size counts", 16, 10, 42, true}));

TEST_F(TpmRngTest, SeedFromAProtocolWithoutInterface)
{
    // Found, but no interface to call: its room stays unused and nothing
    // else gives a byte, which is not reported as success.
    fake_install_protocol(nullptr, rng_guid, nullptr);
    // The status is the same as with no source at all, but that case is silent. Here the protocol
    // was located, so the call gets as far as reserving a record, has to free it again, and warns.
    EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fake_console_utf8(), obtain_warning);
    EXPECT_FALSE(fake_has_config_table(seed_guid));
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

TEST_F(TpmRngTest, SeedIgnoresAnInterfaceGivenWithAnError)
{
    // No room was reserved for a protocol that was not found: its
    // interface must not be asked to write there.
    fake_rng rng;
    fake_rng_init(rng);
    // Makes LocateProtocol return an error for this GUID while still handing out a usable
    // interface. The status has to decide here, not the pointer.
    fake_locate_error_guid = rng_guid;
    fake_locate_error_interface = &rng.protocol;
    fake_set_variable(seed_variable, seed_guid, 7, pattern(8, 0x30));
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    EXPECT_TRUE(rng.calls.empty());
    auto *table = static_cast<random_seed_table *>(fake_config_table(seed_guid));
    ASSERT_NE(table, nullptr);
    // Eight bytes, the variable's alone; a protocol share would have made it 40.
    EXPECT_EQ(table->size, 8u);
    fake_keep(table);
}

TEST_F(TpmRngTest, SeedAsksForRawBytesFirst)
{
    fake_rng rng;
    fake_rng_init(rng);
    rng.raw_status = EFI_UNSUPPORTED;
    fake_install_protocol(nullptr, rng_guid, &rng.protocol);
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    // Each entry gives the algorithm and the length asked for. The second request is again for the
    // full 32 bytes and replaces the refused one.
    EXPECT_EQ(rng.calls, (std::vector<std::string>{"raw:32", "default:32"}));
    fake_keep(fake_config_table(seed_guid));
}

struct read_case {
    const char *name;
    bool rng;
    EFI_STATUS status, expected;
};

class ReadRandomBytes : public TpmRngTest, public ::testing::WithParamInterface<read_case> {};

// Unlike the seed table, this reader goes straight to the default algorithm and makes one request,
// whatever the answer. Its failures reach the caller as a status and nothing is printed.
TEST_P(ReadRandomBytes, AsksTheDefaultAlgorithm)
{
    const read_case &c = GetParam();
    fake_rng rng;
    fake_rng_init(rng);
    rng.default_status = c.status;
    if (c.rng)
        fake_install_protocol(nullptr, rng_guid, &rng.protocol);
    std::vector<uint8_t> out(7, 0);
    EXPECT_EQ(read_random_bytes(7, out.data()), c.expected) << c.name;
    EXPECT_EQ(rng.calls, c.rng ? std::vector<std::string>{"default:7"}
                               : std::vector<std::string>{})
        << c.name;
    // The buffer began as zeros, so checking the last of the 7 bytes shows that the request was
    // filled to its end.
    if (c.expected == EFI_SUCCESS) {
        EXPECT_EQ(out[6], fake_rng_byte(false, 6));
    }
    EXPECT_EQ(fake_console_utf8(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRandomBytes,
                         ::testing::Values(read_case{"bytes", true, ok, ok},
                                           read_case{"GetRNG fails", true, error, error},
                                           read_case{"no protocol", false, ok, EFI_NOT_FOUND}));

} // namespace
