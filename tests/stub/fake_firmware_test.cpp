// The fake firmware's own guarantees that the stub's tests lean on: the
// ledger catches bad frees and leaks, injected failures hit the right call,
// and the registry, variables and events behave as UEFI describes them.
#include <gtest/gtest-spi.h>

#include "stub/firmware.h"
#include "stub_fixture.h"

namespace {

// One GUID serves the table, variable and protocol tests alike; the firmware holds these in
// separate containers, so the uses don't mix.
const EFI_GUID test_guid = {0xabcdef01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};

// EXPECT_NONFATAL_FAILURE swallows the failure it expects, and passes only if its statement raises
// exactly one with the given text. A ledger that stayed silent on a bad free would therefore fail
// this test.
TEST_F(StubTest, LedgerCatchesDoubleAndForeignFrees)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *block;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &block), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(bs->FreePool(block), "double free");
    int local;
    EXPECT_NONFATAL_FAILURE(bs->FreePool(&local), "not handed out");

    // In and out parameter: it goes in as the highest acceptable address, here just below 4 GiB,
    // and comes back as the base of the block.
    EFI_PHYSICAL_ADDRESS pages = 0xffffffff;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &pages), EFI_SUCCESS);
    // Refusing a partial free must leave the block live, because the full free of 2 pages right
    // after it has to succeed.
    EXPECT_NONFATAL_FAILURE(bs->FreePages(pages, 1), "pages freed of a block of 2");
    EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(bs->FreePages(pages, 2), "double free");
    EXPECT_NONFATAL_FAILURE(bs->FreePages(0x1000, 1), "not handed out");
}

// Two blocks stay allocated, but just one failure may be raised, and it must name the 10-byte one.
// A report for the kept 20-byte block would make a second failure and break the expectation.
TEST_F(StubTest, LedgerReportsWhatIsLeftUnlessKept)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *leaked, *kept;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &leaked), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 20, &kept), EFI_SUCCESS);
    fake_keep(kept);
    EXPECT_NONFATAL_FAILURE(fake_firmware_finish(), "10 bytes");
    // Finishing gave all memory back, so a fresh firmware is started for whatever runs after the
    // test body.
    fake_firmware_start();
}

TEST_F(StubTest, InjectionHitsTheNthCall)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    fake_fail(FAKE_ALLOCATE_POOL, 2, EFI_OUT_OF_RESOURCES);
    void *a, *b, *c;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 4, &a), EFI_SUCCESS);
    // The failed call hands out nothing, so b must not be freed below. It still counts as a call,
    // which is why the total is 3.
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 4, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 4, &c), EFI_SUCCESS);
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), 3u);
    bs->FreePool(a);
    bs->FreePool(c);

    // With and_later set, the failure starts at call 1 and holds for the second call too.
    fake_fail(FAKE_STALL, 1, EFI_DEVICE_ERROR, true);
    EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR);
}

TEST_F(StubTest, ConfigurationTablesInstallReplaceAndRemove)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    int one, two;
    EXPECT_EQ(bs->InstallConfigurationTable(&test_guid, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(&test_guid, &one), EFI_SUCCESS);
    // Installing under a GUID already present swaps the pointer in place, so the count stays 1
    // rather than growing to 2.
    EXPECT_EQ(bs->InstallConfigurationTable(&test_guid, &two), EFI_SUCCESS);
    EXPECT_EQ(system_table->NumberOfTableEntries, 1u);
    EXPECT_EQ(find_config_table(test_guid), &two);
    EXPECT_EQ(bs->InstallConfigurationTable(&test_guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(system_table->NumberOfTableEntries, 0u);
}

TEST_F(StubTest, MapKeyGuardsExitBootServices)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN size = 0, key, descriptor_size;
    UINT32 version;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    // The buffer comes from the host heap, so filling it takes no firmware memory that could alter
    // the map between the probe and the read.
    std::vector<uint8_t> buffer(size);
    ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()),
                               &key, &descriptor_size, &version),
              EFI_SUCCESS);
    // A stale key must be refused without leaving boot services, or the call with the right key
    // could not succeed next.
    EXPECT_EQ(bs->ExitBootServices(nullptr, key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_SUCCESS);
    void *block;
    EXPECT_NONFATAL_FAILURE(bs->AllocatePool(EfiLoaderData, 4, &block), "after ExitBootServices");
    fake_fw().exited = false;
}

TEST_F(StubTest, VariablesKeepAttributesAndSizes)
{
    EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;
    const std::u16string name = u"SecureBoot";
    fake_set_variable(name, test_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    UINT8 value = 0;
    UINTN size = 0;
    UINT32 attributes = 0;
    const CHAR16 *wide_name = reinterpret_cast<const CHAR16 *>(name.c_str());
    // A capacity of 0 fails but writes the needed size, 1, back into size, which the next call
    // then passes as its capacity.
    EXPECT_EQ(rt->GetVariable(wide_name, &test_guid, &attributes, &size, &value),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt->GetVariable(wide_name, &test_guid, &attributes, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // Size 0 with no attributes deletes the variable, as UEFI defines it.
    EXPECT_EQ(rt->SetVariable(wide_name, &test_guid, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fake_get_variable(name, test_guid), nullptr);
}

TEST_F(StubTest, KeyWaitAndTimerEvents)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_EVENT timer;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // The time is in 100 ns units: 100000000 of them make 10 seconds.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
    EFI_EVENT events[2] = {system_table->ConIn->WaitForKey, timer};
    // 9 is no valid slot of the two events, so a wait that forgot to write the index would show.
    UINTN index = 9;
    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u); // no key: the timer fires
    fake_push_key(0, u'y');
    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key;
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &key), EFI_NOT_READY);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(StubTest, ProtocolsAreFoundByHandleAndByGuid)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    int interface;
    EFI_HANDLE handle = fake_install_protocol(nullptr, test_guid, &interface);
    void *found = nullptr;
    EXPECT_EQ(bs->HandleProtocol(handle, &test_guid, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &interface);
    // Cleared so that the second lookup can't pass on the pointer left by the first.
    found = nullptr;
    EXPECT_EQ(bs->LocateProtocol(&test_guid, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &interface);

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &test_guid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // LocateHandle reports its size in bytes, while LocateHandleBuffer below counts handles.
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &test_guid, nullptr, &count, &handles),
              EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(handles[0], handle);
    // LocateHandleBuffer allocates the array from pool and the caller owns it; without this free
    // the ledger would hold a leaked block.
    bs->FreePool(handles);
}

} // namespace
