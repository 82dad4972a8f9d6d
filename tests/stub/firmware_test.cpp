// Firmware access: configuration-table lookup, memory-map snapshots (plain
// and published, with maps that grow after the probe), pages below a limit
// and their release.
#include <cstring>

#include "stub/firmware.h"
#include "stub_fixture.h"

namespace {

// The two GUIDs differ only in their last byte, so a lookup that compares fewer than all 16 bytes
// would return the wrong table.
const EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID guid_b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
const EFI_GUID memory_map_guid = MEMORY_MAP_TABLE_GUID;

// Walks the lookup through three states: an empty table, a table holding only a near miss, and a
// table with the same GUID entered twice, where the earlier entry has to win.
TEST_F(StubTest, ConfigTableLookupFindsTheFirstMatch)
{
    EXPECT_EQ(find_config_table(guid_a), nullptr);
    // Only the addresses of these integers matter. They are compared and never read, so they stay
    // uninitialised.
    int first, second, other;
    fake_install_config_table(guid_b, &other);
    EXPECT_EQ(find_config_table(guid_a), nullptr);
    fake_install_config_table(guid_a, &first);
    fake_install_config_table(guid_a, &second);
    EXPECT_EQ(find_config_table(guid_a), &first);
    EXPECT_EQ(find_config_table(guid_b), &other);
}

// The descriptors of a record, as the firmware spaced them.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const memory_map_record *record)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // Steps by the spacing in the record rather than by sizeof, because UEFI lets firmware place
    // descriptors further apart than the structure's own size. The condition drops a partial
    // descriptor at the end.
    for (UINT32 off = 0; off + record->descriptor_size <= record->map_size;
         off += record->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        // Copying makes no demand on the alignment of the bytes in the record and takes just the
        // part of each entry that the structure describes.
        std::memcpy(&d, record->descriptors + off, sizeof(d));
        out.push_back(d);
    }
    return out;
}

TEST_F(StubTest, SnapshotHoldsTheMapWithItsReserve)
{
    fake_firmware &fw = fake_fw();
    const UINT32 probed = fw.memory_map.size() * fw.descriptor_size;
    memory_map_record *record = nullptr;
    ASSERT_EQ(snapshot_memory_map(&record, 0), EFI_SUCCESS);
    ASSERT_NE(record, nullptr);
    // The buffer is the probed size plus room for 32 more descriptors. With a spacing of 48 bytes,
    // for instance, the reserve would be 1536 bytes.
    EXPECT_EQ(record->buffer_size, probed + 32 * fw.descriptor_size);
    EXPECT_EQ(record->map_size, probed);
    EXPECT_EQ(record->descriptor_size, fw.descriptor_size);
    EXPECT_EQ(record->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    // Equal keys mean that nothing changed the map after the read. An allocation made later than
    // the read would make the recorded key stale.
    EXPECT_EQ(record->map_key, fw.map_key);
    std::vector<EFI_MEMORY_DESCRIPTOR> got = descriptors_of(record);
    ASSERT_EQ(got.size(), fw.memory_map.size());
    EXPECT_EQ(got[0].PhysicalStart, fw.memory_map[0].PhysicalStart);
    EXPECT_EQ(got[1].Type, fw.memory_map[1].Type);

    const fake_pool_block *block = fake_pool_info(record);
    ASSERT_NE(block, nullptr);
    // The record is one pool block: 24 bytes in addition to the descriptor buffer. buffer_size
    // therefore counts only the descriptors, not the whole block.
    EXPECT_EQ(block->size, 24 + record->buffer_size);
    // An unpublished record is ordinary loader data. The published one uses another memory type,
    // checked in PublishedSnapshotIsInstalledBeforeTheRead.
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_FALSE(fake_has_config_table(memory_map_guid));

    // A second read into the same record fits while the map stays within
    // the reserve.
    for (int i = 0; i < 20; i++)
        fake_memory_map_add(EfiBootServicesData, 0x80000000ull + i * 0x1000, 1);
    // GetMemoryMap takes the capacity in this argument and returns the used size through it.
    // Passing the old map_size would refuse the 20 added descriptors although the buffer has room
    // for 32.
    record->map_size = record->buffer_size;
    UINTN map_size = record->map_size;
    UINTN key, descriptor_size;
    UINT32 version;
    EXPECT_EQ(fw.boot.GetMemoryMap(&map_size,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->descriptors),
                                   &key, &descriptor_size, &version),
              EFI_SUCCESS);
    // After a successful snapshot the caller owns the record and releases it with a single
    // FreePool.
    fw.boot.FreePool(record);
}

// One growth of the map between the size probe and the real read: how many descriptors appear, and
// the status the snapshot must then return.
struct growth_case {
    unsigned added;
    EFI_STATUS status;
};

class SnapshotGrowth : public StubTest, public ::testing::WithParamInterface<growth_case> {};

// Runs each growth once unpublished and once published, since publishing adds a table entry that a
// failure has to take back.
TEST_P(SnapshotGrowth, MapThatOutgrowsTheReserveFails)
{
    const growth_case &c = GetParam();
    for (UINT32 publish = 0; publish <= 1; publish++) {
        fake_firmware &fw = fake_fw();
        // Kept so that the published pass starts from the same map as the unpublished one.
        std::vector<EFI_MEMORY_DESCRIPTOR> before = fw.memory_map;
        bool grown = false;
        // The hook runs after the probe has reported its size, which is the moment when a real map
        // can grow. It captures locals of this loop pass by reference, so it must be cleared
        // before they go out of scope.
        fw.after_map_probe = [&] {
            if (grown)
                return;
            // Lets the map grow only once per pass, so that the number of added descriptors stays
            // exactly c.added.
            grown = true;
            for (unsigned i = 0; i < c.added; i++)
                fake_memory_map_add(EfiBootServicesData, 0x90000000ull + i * 0x1000, 1);
        };
        // A recognisable pointer that is never followed. It shows below whether a failed snapshot
        // wrote to the output argument.
        memory_map_record *record = reinterpret_cast<memory_map_record *>(0x1234);
        EXPECT_EQ(snapshot_memory_map(&record, publish), c.status) << "publish " << publish;
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(record->map_size, (before.size() + c.added) * fw.descriptor_size);
            // Each added descriptor uses up one from the reserve. After 32 additions the
            // difference is 0 and the map fills the buffer exactly.
            EXPECT_EQ(record->buffer_size - record->map_size,
                      (32 - c.added) * fw.descriptor_size);
            if (publish) {
                EXPECT_EQ(fake_config_table(memory_map_guid), record);
                // Installing a null table removes the entry. This comes before FreePool so that
                // the configuration table never points at freed memory.
                fw.boot.InstallConfigurationTable(&memory_map_guid, nullptr);
            }
            fw.boot.FreePool(record);
        } else {
            EXPECT_EQ(record, reinterpret_cast<memory_map_record *>(0x1234));
            // In the published pass the record was installed before the read failed, so the entry
            // has to be removed again as well as the pool block freed.
            EXPECT_FALSE(fake_has_config_table(memory_map_guid));
            EXPECT_EQ(fake_live_pool_blocks(), 0u);
        }
        fw.after_map_probe = nullptr;
        fw.memory_map = before;
    }
}

// The last two cases sit on either side of the limit: 32 extra descriptors still fit, and one more
// makes the read report a buffer that is too small.
INSTANTIATE_TEST_SUITE_P(Firmware, SnapshotGrowth,
                         ::testing::Values(growth_case{0, EFI_SUCCESS},
                                           growth_case{1, EFI_SUCCESS},
                                           growth_case{32, EFI_SUCCESS},
                                           growth_case{33, EFI_BUFFER_TOO_SMALL}));

TEST_F(StubTest, PublishedSnapshotIsInstalledBeforeTheRead)
{
    fake_firmware &fw = fake_fw();
    memory_map_record *record = nullptr;
    ASSERT_EQ(snapshot_memory_map(&record, 1), EFI_SUCCESS);
    EXPECT_EQ(fake_config_table(memory_map_guid), record);
    // ACPI reclaim memory is kept by the operating system until it chooses to reclaim it, so the
    // table outlives the loader.
    EXPECT_EQ(fake_pool_info(record)->type, EfiACPIReclaimMemory);
    // The read came after the installation, which changed the map key.
    EXPECT_EQ(record->map_key, fw.map_key);
    EXPECT_EQ(fake_calls(FAKE_INSTALL_CONFIGURATION_TABLE), 1u);
    fake_keep(record); // published for the kernel
}

// One injected failure: the nth call of the service, counted from 1, answers with injected, and
// the snapshot must return result.
struct snapshot_failure_case {
    const char *name;
    fake_service service;
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS result;
    unsigned pool_calls; // AllocatePool calls made
};

class SnapshotFailure : public StubTest,
                        public ::testing::WithParamInterface<snapshot_failure_case> {};

TEST_P(SnapshotFailure, LeavesNothingBehind)
{
    const snapshot_failure_case &c = GetParam();
    for (UINT32 publish = 0; publish <= 1; publish++) {
        // A fresh firmware for each pass resets the call counts and the injected failure, so the
        // checks below count one snapshot only. The failure has to be set after the restart.
        fake_firmware_finish();
        fake_firmware_start();
        fake_fail(c.service, c.nth, c.injected);
        memory_map_record *record = reinterpret_cast<memory_map_record *>(0x1234);
        EXPECT_EQ(snapshot_memory_map(&record, publish), c.result) << c.name;
        EXPECT_EQ(record, reinterpret_cast<memory_map_record *>(0x1234)) << c.name;
        EXPECT_FALSE(fake_has_config_table(memory_map_guid)) << c.name;
        EXPECT_EQ(fake_live_pool_blocks(), 0u) << c.name;
        // A count of 0 shows that a bad probe ends the snapshot before it allocates anything. A
        // count of 1 shows that there was no second attempt.
        EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), c.pool_calls) << c.name;
    }
}

// The probe is expected to answer that the buffer is too small, so even success counts as a
// failure there and gives EFI_LOAD_ERROR. Errors from the allocation and from the second
// GetMemoryMap call, the read, come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Firmware, SnapshotFailure,
    ::testing::Values(
        snapshot_failure_case{"probe answers success", FAKE_GET_MEMORY_MAP, 1, EFI_SUCCESS,
                              EFI_LOAD_ERROR, 0},
        snapshot_failure_case{"probe fails", FAKE_GET_MEMORY_MAP, 1, EFI_DEVICE_ERROR,
                              EFI_LOAD_ERROR, 0},
        snapshot_failure_case{"no pool", FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES,
                              EFI_OUT_OF_RESOURCES, 1},
        snapshot_failure_case{"read fails", FAKE_GET_MEMORY_MAP, 2, EFI_DEVICE_ERROR,
                              EFI_DEVICE_ERROR, 1}));

TEST_F(StubTest, PublishedSnapshotWhoseInstallFailsFreesTheRecord)
{
    fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES);
    memory_map_record *record = nullptr;
    EXPECT_EQ(snapshot_memory_map(&record, 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
    // The single call is the probe. The installation comes before the read, so its failure means
    // that the map is never read.
    EXPECT_EQ(fake_calls(FAKE_GET_MEMORY_MAP), 1u);
}

// One request: size and limit go in, and pages_asked and max_asked are what must reach
// AllocatePages after rounding.
struct pages_case {
    const char *name;
    UINT32 size;
    UINT32 limit;
    EFI_STATUS status;
    UINTN pages_asked;  // 0: AllocatePages must not be called
    uint64_t max_asked;
};

class PagesBelow : public StubTest, public ::testing::WithParamInterface<pages_case> {};

TEST_P(PagesBelow, AsksForWholePagesUnderTheLimit)
{
    const pages_case &c = GetParam();
    // This value is not page aligned, so it cannot pass for an allocated address, and it must
    // survive a failure.
    UINT32 address = 0xdeadbeef;
    EXPECT_EQ(alloc_pages_below(c.size, &address, c.limit), c.status) << c.name;
    const std::vector<fake_page_request> &requests = fake_fw().page_requests;
    if (c.pages_asked == 0) {
        EXPECT_TRUE(requests.empty()) << c.name;
    } else {
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].type, AllocateMaxAddress);
        EXPECT_EQ(requests[0].memory_type, EfiLoaderData);
        EXPECT_EQ(requests[0].pages, c.pages_asked) << c.name;
        EXPECT_EQ(requests[0].address, c.max_asked) << c.name;
    }
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(address & 0xfff, 0u);
        // The last byte must lie within the limit. The sum is 64 bits wide because two pages at
        // 0xfffff000 end at 0x100000fff, which 32 bits would cut to 0xfff and so pass the check.
        EXPECT_LE(address + static_cast<uint64_t>(c.pages_asked) * 4096 - 1, c.max_asked);
        free_page_range(c.size, address);
        EXPECT_EQ(fake_live_page_blocks(), 0u);
    } else {
        EXPECT_EQ(address, 0xdeadbeef) << c.name;
    }
}

// The limit is inclusive and is rounded to the last byte of a whole page: both 0x1fffffff and
// 0x20000000 ask for 0x1fffffff. Sizes round up, so 0x1001 bytes take 2 pages. The largest size,
// 0xfffff000, is still a valid request for 0xfffff pages, which the firmware itself then refuses.
INSTANTIATE_TEST_SUITE_P(
    Firmware, PagesBelow,
    ::testing::Values(
        pages_case{"one page", 1, 0xffffffff, EFI_SUCCESS, 1, 0xffffffff},
        pages_case{"rounded up", 0x1001, 0xffffffff, EFI_SUCCESS, 2, 0xffffffff},
        pages_case{"two megabytes", 0x200000, 0xffffffff, EFI_SUCCESS, 512, 0xffffffff},
        pages_case{"limit just below a page", 0x1000, 0x1fffffff, EFI_SUCCESS, 1, 0x1fffffff},
        pages_case{"limit on a page", 0x1000, 0x20000000, EFI_SUCCESS, 1, 0x1fffffff},
        pages_case{"largest size", 0xfffff000, 0xffffffff, EFI_OUT_OF_RESOURCES, 0xfffff,
                   0xffffffff},
        // Sizes whose rounded page count wraps to a handful of pages.
        pages_case{"size wraps", 0xfffff001, 0xffffffff, EFI_OUT_OF_RESOURCES, 0, 0},
        pages_case{"largest u32 size", 0xffffffff, 0xffffffff, EFI_OUT_OF_RESOURCES, 0, 0},
        // Limits under which no whole page lies, which the rounding would
        // turn into "anywhere".
        pages_case{"limit below a page", 0x1000, 0xffe, EFI_OUT_OF_RESOURCES, 0, 0},
        pages_case{"limit zero", 1, 0, EFI_OUT_OF_RESOURCES, 0, 0},
        pages_case{"limit one page", 1, 0xfff, EFI_OUT_OF_RESOURCES, 1, 0xfff}));

TEST_F(StubTest, PageAllocationStatusPassesThrough)
{
    fake_fail(FAKE_ALLOCATE_PAGES, 1, EFI_NOT_FOUND);
    UINT32 address = 7;
    EXPECT_EQ(alloc_pages_below(0x1000, &address, 0xffffffff), EFI_NOT_FOUND);
    // The firmware's error arrives unchanged and the caller's address is not touched.
    EXPECT_EQ(address, 7u);
}

TEST_F(StubTest, FreePageRangeFreesTheSameCountItAllocated)
{
    // Size 0 and sizes whose page count would wrap call nothing.
    free_page_range(0, 0x40000000);
    // Rounding up adds 0xfff, and 0xfffff001 + 0xfff is exactly 2^32, which is 0 in 32 bits.
    free_page_range(0xfffff001, 0x40000000);
    free_page_range(0xffffffff, 0x40000000);
    EXPECT_EQ(fake_calls(FAKE_FREE_PAGES), 0u);

    UINT32 address;
    ASSERT_EQ(alloc_pages_below(1, &address, 0xffffffff), EFI_SUCCESS);
    free_page_range(1, address);
    EXPECT_EQ(fake_calls(FAKE_FREE_PAGES), 1u);
    EXPECT_EQ(fake_live_page_blocks(), 0u);

    // 0x3001 bytes round up to 4 pages. The release takes the byte size again and must round it
    // the same way, so callers pass the original size and not a page count.
    ASSERT_EQ(alloc_pages_below(0x3001, &address, 0xffffffff), EFI_SUCCESS);
    free_page_range(0x3001, address);
    EXPECT_EQ(fake_live_page_blocks(), 0u);
}

TEST_F(StubTest, ConsoleWriteGoesToConOut)
{
    const CHAR16 text[] = {'o', 'k', 0};
    console_write_utf16(text);
    // The text arrives as one batch, and its terminating zero is not part of the output.
    EXPECT_EQ(fake_fw().batches, std::vector<std::u16string>{u"ok"});
}

} // namespace
