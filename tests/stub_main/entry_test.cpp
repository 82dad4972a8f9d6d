// The entry and the boot sequence: the order of the steps, what each failure
// ends with, and a sweep of failures over every firmware call of a boot.
#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "stub/device_tree.h"
#include "stub/placement.h"

namespace {

// Key under which tests publish a graphics output. Until it is installed on a handle the graphics
// step has nothing to find, and no framebuffer call shows up in the neighbour log.
const EFI_GUID gop_guid = {0x9042a9de, 0x23dc, 0x4a38,
                           {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
const EFI_GUID cpu_state_guid = ENTRY_STATE_TABLE_GUID;

// Each test sets up failures or fakes, then calls boot(), which returns true when the kernel
// hand-over was reached and otherwise leaves the entry's error in the status argument. A boot is
// followed by keep_allowed_leftovers with the same option string. A test that boots more than once
// calls restart() in between, so that call numbers and console text start afresh.
class EntryTest : public BootTest {};

// The entry stores the table pointer before it checks the signature, so even a refused call
// changes the global. Nothing may be printed or looked up through a table that failed the check.
TEST_F(EntryTest, WrongSignatureReturnsAtOnce)
{
    // A copy, so that the fake's own table keeps its valid signature.
    EFI_SYSTEM_TABLE bad = fake_fw().system;
    // Flipping one bit gives a wrong signature whatever the right value is.
    bad.Hdr.Signature ^= 1;
    // Cleared first, so the later comparison proves that the entry itself stored the pointer.
    system_table = nullptr;
    EXPECT_EQ(uefi_image_entry(handle, &bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table, &bad);
    EXPECT_EQ(fake_console_utf8(), "");
    EXPECT_EQ(fake_calls(FAKE_HANDLE_PROTOCOL), 0u);
    // The global still points at a local variable here; it has to go back to the fake's table
    // before that variable goes out of scope.
    system_table = &fake_fw().system;
}

TEST_F(EntryTest, BootReachesTheHandOver)
{
    // With everything printed, the missing ERROR and WARNING texts below mean that none was
    // issued, not that a filter hid them.
    log_threshold = LOG_THRESHOLD_DEBUG + 1; // nothing filtered
    EFI_STATUS status;
    ASSERT_TRUE(boot("console=ttyAMA0 efi=debug", &status));
    // The fake boot_apply_load_offset counts its calls; the entry has to make that call exactly
    // once per boot.
    EXPECT_EQ(fake_got_fixups, 1u);
    EXPECT_EQ(fake_neighbour_log,
              (std::vector<std::string>{"fetch_tpm_event_log", "load_initial_ramdisk",
                                        "publish_random_seed", "query_secure_boot_state",
                                        "load_files_from_cmdline"}));
    // The kernel goes 0x8000 into the first 2 MiB block of free memory.
    EXPECT_EQ(fake_handoff_seen.kernel, 0x40008000u);
    // The region starts 0x5000 bytes below the kernel: 0x40008000 - 0x5000 = 0x40003000. Presence
    // is asserted first because operator[] on the next line would insert an entry for a missing
    // address and upset the block count further down.
    ASSERT_EQ(fake_fw().pages.count(0x40003000), 1u);
    EXPECT_EQ(fake_fw().pages[0x40003000].pages, KERNEL_RESERVE_SIZE / EFI_PAGE_SIZE);
    // The limit is 512 MiB above the kernel's 4 MiB block: 0x40000000 + 0x20000000.
    EXPECT_EQ(fake_neighbours.initrd_hard_limit, 0x60000000u);

    std::string console = fake_console_utf8();
    EXPECT_NE(console.find("EFI stub: Booting Zarvo Kernel...\r\n"), std::string::npos);
    EXPECT_EQ(console.find("ERROR"), std::string::npos);
    EXPECT_EQ(console.find("WARNING"), std::string::npos);

    // The tables for the kernel: memory reservation (zeros), memory map,
    // CPU state with the exit recorded.
    const uint8_t *memreserve = static_cast<const uint8_t *>(fake_config_table(memreserve_table_guid));
    ASSERT_NE(memreserve, nullptr);
    // One empty reservation entry takes 16 bytes, and the check after the next proves they were
    // cleared and not left as the pool returned them.
    EXPECT_EQ(fake_pool_info(memreserve)->size, 16u);
    EXPECT_EQ(fake_pool_info(memreserve)->type, EfiLoaderData);
    EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(fake_has_config_table(memory_map_table_guid));
    const cpu_state_record *state =
        static_cast<const cpu_state_record *>(fake_config_table(cpu_state_guid));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->cpsr_exit, fake_cpu.cpsr);

    // The checks read the copy made at the moment of the hand-over, so they see the tree exactly
    // as the kernel would.
    const void *t = fake_handoff_seen.tree_copy.data();
    int len;
    const char *bootargs =
        static_cast<const char *>(fdt_getprop(t, fdt_path_offset(t, "/chosen"), "bootargs", &len));
    ASSERT_NE(bootargs, nullptr);
    // The property includes its terminating NUL: 25 characters plus one make 26. The explicit
    // length keeps that NUL in the expected string, which a plain C string would drop.
    EXPECT_EQ(std::string(bootargs, len), std::string("console=ttyAMA0 efi=debug\0", 26));

    // Exactly what the kernel gets stays allocated: the command line, the
    // CPU-state, memory-reservation and memory-map records, the runtime map;
    // the kernel region and the new tree.
    EXPECT_EQ(fake_live_pool_blocks(), 5u);
    ASSERT_EQ(fake_live_page_blocks(), 2u);
    EXPECT_EQ(fake_fw().pages.count(reinterpret_cast<uintptr_t>(fake_handoff_seen.tree)), 1u);
    // 512 pages of 4 KiB are the 2 MiB buffer the new tree is built in; it is kept whole, not cut
    // down to the size of the tree.
    EXPECT_EQ(fake_fw().pages[reinterpret_cast<uintptr_t>(fake_handoff_seen.tree)].pages, 512u);
    keep_allowed_leftovers("console=ttyAMA0 efi=debug");
}

// With no options the property has to be absent altogether. An empty "bootargs" would give a
// non-null pointer and fail the test.
TEST_F(EntryTest, EmptyLoadOptionsGiveNoBootargs)
{
    EFI_STATUS status;
    ASSERT_TRUE(boot("", &status));
    const void *t = fake_handoff_seen.tree_copy.data();
    EXPECT_EQ(fdt_getprop(t, fdt_path_offset(t, "/chosen"), "bootargs", nullptr), nullptr);
    keep_allowed_leftovers("");
}

// The image covers 0x40000000 up to 0x40292000. The free range below it is only 1 MiB, so the
// kernel has to go above, and the first 2 MiB boundary past the image is 0x40400000. A stub that
// ignored its own image would choose 0x40000000 and overwrite itself.
TEST_F(EntryTest, LoadedImageWhereNothingMayBeAllocated)
{
    // The firmware allocated the image with its zero-initialised data, stack
    // and heap (SizeOfImage); free memory lies on both sides of it.
    const uint64_t image_base = 0x40000000, image_pages = 0x292;
    fake_map_set({descriptor(EfiConventionalMemory, 0x3c000000, 0x100),
                  descriptor(EfiLoaderCode, image_base, image_pages),
                  descriptor(EfiConventionalMemory, image_base + image_pages * 4096, 0x10000)});
    // The loaded-image record has to agree with the memory map set above, since both describe the
    // same range.
    image.ImageBase = reinterpret_cast<VOID *>(image_base);
    image.ImageSize = image_pages * 4096;
    EFI_STATUS status;
    ASSERT_TRUE(boot("", &status));
    const uint64_t image_end = image_base + image_pages * 4096;
    for (const fake_page_request &r : fake_fw().page_requests) {
        // Only for AllocateAddress is the requested address the exact place. For the other types
        // it is an upper limit or is ignored, so comparing it with the image would mean nothing.
        if (r.type == AllocateAddress) {
            // Ranges are half-open: a block may end exactly at the image's base or begin exactly
            // at its end.
            EXPECT_TRUE(r.address + r.pages * 4096 <= image_base || r.address >= image_end)
                << std::hex << r.address;
        }
    }
    // The second sweep looks at the blocks that are really held, which also covers those whose
    // place the firmware chose.
    for (const auto &[address, block] : fake_fw().pages)
        EXPECT_TRUE(address + block.pages * 4096 <= image_base || address >= image_end)
            << std::hex << address;
    EXPECT_EQ(fake_handoff_seen.kernel, 0x40400000u + 0x8000);
    keep_allowed_leftovers("");
}

// One failing call and everything the boot must then show: the returned status and the complete
// console text, compared as a whole so that an extra message fails too.
struct early_failure {
    const char *name;
    // Service, number of the call counted from 1, the answer, and whether later calls of that
    // service fail as well.
    fake_injection injection;
    EFI_STATUS status;
    const char *console;
};

// The call numbers follow the boot order: the first pool allocation holds the command line, the
// second belongs to option parsing. The kernel case makes its failure last, because one refused
// address alone would let the search try another; its status is the search's own EFI_NOT_FOUND,
// not the injected one.
TEST_F(EntryTest, EarlyFailures)
{
    const early_failure cases[] = {
        {"no loaded image", {FAKE_HANDLE_PROTOCOL, 1, EFI_UNSUPPORTED, false}, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get loaded image protocol\r\n"},
        {"no command line", {FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES, false},
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {"parse fails", {FAKE_ALLOCATE_POOL, 2, EFI_OUT_OF_RESOURCES, false}, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to parse options\r\n"},
        {"no room for the kernel", {FAKE_ALLOCATE_PAGES, 1, EFI_OUT_OF_RESOURCES, true},
         EFI_NOT_FOUND,
         "EFI stub: Booting Zarvo Kernel...\r\n"
         "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
         "EFI stub: ERROR: Failed to relocate kernel\r\n"},
    };
    for (const early_failure &c : cases) {
        SCOPED_TRACE(c.name);
        // Injected call numbers count from the start of a boot and the console is compared whole,
        // so no case may inherit either from the one before.
        restart();
        fake_fw().injections = {c.injection};
        EFI_STATUS status;
        EXPECT_FALSE(boot("root=/dev/vda", &status));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fake_console_utf8(), c.console);
        // No case may leave pages behind, whether it failed before or during the search for the
        // kernel region.
        EXPECT_EQ(fake_live_page_blocks(), 0u);
        keep_allowed_leftovers("root=/dev/vda");
    }
}

TEST_F(EntryTest, SequenceFailureGivesBackTheKernelRegion)
{
    // The device-tree step fails (no 2 MiB buffer): the kernel region goes
    // back, the tables already published stay.
    fake_neighbours.make_framebuffer = true;
    fake_neighbours.graphics_status = EFI_SUCCESS;
    fake_install_protocol(nullptr, gop_guid, &fake_fw());
    // Page allocation 1 is the kernel region, so number 2 is the device-tree buffer.
    fake_fail(FAKE_ALLOCATE_PAGES, 2, EFI_OUT_OF_RESOURCES);
    EFI_STATUS status;
    EXPECT_FALSE(boot("", &status));
    // The caller sees the step's own error, not the EFI_OUT_OF_RESOURCES that the firmware gave.
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fake_neighbour_log.back(), "drop_framebuffer_info_record");
    EXPECT_EQ(fake_live_page_blocks(), 0u);
    EXPECT_TRUE(fake_has_config_table(memreserve_table_guid));
    EXPECT_TRUE(fake_has_config_table(cpu_state_guid));
    // The memory map is published only while boot services are being left, a stage this boot never
    // gets to.
    EXPECT_FALSE(fake_has_config_table(memory_map_table_guid));
    keep_allowed_leftovers("");
}

TEST_F(EntryTest, ProcessorRefusedEndsTheBoot)
{
    fake_cpu.id_mmfr0 = 0x10201103; // short descriptors only
    EFI_STATUS status;
    EXPECT_FALSE(boot("", &status));
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    // An empty log shows that the processor check comes before the first neighbour step, so there
    // is nothing to undo.
    EXPECT_TRUE(fake_neighbour_log.empty());
    EXPECT_EQ(fake_live_page_blocks(), 0u);
    keep_allowed_leftovers("");
}

// What the fakes offer to the graphics step and which calls it must make in answer. A dropped
// record is expected only where one was made and the mode then failed.
struct graphics_case {
    const char *name;
    bool gop, record;
    // The answer of choose_and_set_graphics_mode; it has no effect unless both flags above are
    // true.
    EFI_STATUS choose;
    std::vector<std::string> log; // before the TPM step
};

TEST_F(EntryTest, GraphicsStepNeverEndsTheBoot)
{
    const graphics_case cases[] = {
        {"no graphics output", false, true, EFI_SUCCESS, {}},
        {"no record", true, false, EFI_SUCCESS, {"create_framebuffer_info_record"}},
        {"mode not set: record dropped", true, true, EFI_UNSUPPORTED,
         {"create_framebuffer_info_record", "choose_and_set_graphics_mode",
          "drop_framebuffer_info_record"}},
        {"mode set", true, true, EFI_SUCCESS,
         {"create_framebuffer_info_record", "choose_and_set_graphics_mode"}},
    };
    for (const graphics_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.gop) {
            // Two installs with a null handle give two handles, so the size check below can tell a
            // full handle list from a single entry.
            fake_install_protocol(nullptr, gop_guid, &fake_fw());
            fake_install_protocol(nullptr, gop_guid, &fake_fw());
        }
        fake_neighbours.make_framebuffer = c.record;
        fake_neighbours.graphics_status = c.choose;
        EFI_STATUS status;
        EXPECT_TRUE(boot("", &status));
        // A completed boot ends with the same five steps, from fetch_tpm_event_log to
        // load_files_from_cmdline. Cutting them off leaves the graphics calls: with the mode set,
        // seven entries become two.
        std::vector<std::string> log(fake_neighbour_log.begin(),
                                     fake_neighbour_log.end() - 5);
        EXPECT_EQ(log, c.log);
        // The handle list reaches the mode step only when there is both an output and a record.
        if (c.gop && c.record) {
            EXPECT_EQ(fake_neighbours.graphics_handles_size, 2 * sizeof(EFI_HANDLE));
        }
        keep_allowed_leftovers("");
    }
}

// The virtual map is skipped when either the option or the firmware's table rules it out. The last
// case shows that a table which allows the call does not clear an option already given.
TEST_F(EntryTest, RuntimePropertiesCanRuleOutTheVirtualMap)
{
    struct {
        const char *name;
        bool table;
        // Bit 0x80 stands for SetVirtualAddressMap: 0xffff has it, and 0xff7f is the same mask
        // without it.
        UINT32 supported;
        const char *options;
        bool novamap;
    } cases[] = {
        {"no table: everything supported", false, 0, "", false},
        {"SetVirtualAddressMap supported", true, 0xffff, "", false},
        {"SetVirtualAddressMap not supported", true, 0xff7f, "", true},
        {"option stays in force", true, 0xffff, "efi=novamap", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The mask is the second word. The array shares the scope of the boot below, because the
        // configuration table only points at it.
        UINT32 table[4] = {0x00100001, c.supported, 0, 0};
        if (c.table)
            fake_install_config_table(rt_properties_guid, table);
        EFI_STATUS status;
        ASSERT_TRUE(boot(c.options, &status));
        EXPECT_EQ(opt_novamap, c.novamap ? 1 : 0);
        // The flag alone would not prove much; the call count shows that the last step really
        // obeys it.
        EXPECT_EQ(fake_calls(FAKE_SET_VIRTUAL_ADDRESS_MAP), c.novamap ? 0u : 1u);
        keep_allowed_leftovers(c.options);
    }
}

// The kernel address is first rounded down to 4 MiB: 0x40208000 becomes 0x40000000, and adding
// 0x20000000 gives 0x60000000. For 0xdfc08000 the sum is 0xffc00000 and still fits; for 0xe0008000
// it would be exactly 4 GiB, which is 0 in 32 bits.
TEST_F(EntryTest, InitrdHardLimit)
{
    // Below 3.5 GiB the 512 MiB window; beyond, the sum would wrap past
    // 4 GiB and is held at the top of the 32-bit space.
    const UINT32 cases[][2] = {
        {0x40208000, 0x60000000}, {0x00008000, 0x20000000}, {0xdfc08000, 0xffc00000},
        {0xe0008000, 0xffffffff}, {0xe0408000, 0xffffffff}, {0xffc08000, 0xffffffff},
    };
    for (auto &c : cases)
        EXPECT_EQ(initrd_hard_limit(c[0]), c[1]) << std::hex << c[0];
}

TEST_F(EntryTest, MemoryReservationFailuresAreNotFatal)
{
    // Find when the record is asked for, then fail that call or its install.
    EFI_STATUS status;
    ASSERT_TRUE(boot("", &status));
    // The fake notes how many pool allocations had been made when the random seed was published.
    // The reservation record is the next one, and measuring it keeps the test right when earlier
    // steps allocate more or less.
    unsigned record_call = fake_pool_calls_at_seed + 1;
    keep_allowed_leftovers("");

    restart();
    fake_fail(FAKE_ALLOCATE_POOL, record_call, EFI_OUT_OF_RESOURCES);
    ASSERT_TRUE(boot("", &status));
    EXPECT_NE(fake_console_utf8().find("EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"),
              std::string::npos);
    EXPECT_FALSE(fake_has_config_table(memreserve_table_guid));
    // The injected failure costs only the table; the boot still has to hand over with no stray
    // block.
    keep_allowed_leftovers("");

    restart();
    // The CPU-state table is the only one installed before it.
    fake_fail(FAKE_INSTALL_CONFIGURATION_TABLE, 2, EFI_OUT_OF_RESOURCES);
    ASSERT_TRUE(boot("", &status));
    EXPECT_NE(fake_console_utf8().find(
                  "EFI stub: ERROR: Failed to install memreserve config table!\r\n"),
              std::string::npos);
    EXPECT_FALSE(fake_has_config_table(memreserve_table_guid));
    // When the install fails the record has no owner left, so this check would find it if it were
    // not freed.
    keep_allowed_leftovers("");
}

// Every firmware call of a boot fails in turn. Each run must end as a boot
// or as a returned error, never call a service it may not, never free what
// it does not own, and leave allocated only what may stay.
TEST_F(EntryTest, FailureAtEveryFirmwareCall)
{
    // The second option switches on the PCI step, so that the sweep also covers a boot that runs
    // it.
    const char options[] = "console=ttyAMA0 efi=disable_early_pci_dma";
    EFI_STATUS status;
    // A second runtime region gives the virtual map more than one entry. The same line is repeated
    // after each restart, since the call numbers hold only for an identical boot.
    fake_memory_map_add(EfiRuntimeServicesData, 0x7e000000, 4, EFI_MEMORY_RUNTIME);
    ASSERT_TRUE(boot(options, &status));
    unsigned counts[FAKE_SERVICE_COUNT];
    // Copied out before the first restart, because the fake's counters are needed as they stood
    // after a boot without failures.
    std::memcpy(counts, fake_fw().calls, sizeof(counts));
    keep_allowed_leftovers(options);

    const fake_service services[] = {
        FAKE_ALLOCATE_PAGES, FAKE_FREE_PAGES, FAKE_GET_MEMORY_MAP,
        FAKE_ALLOCATE_POOL, FAKE_FREE_POOL, FAKE_HANDLE_PROTOCOL,
        FAKE_LOCATE_HANDLE, FAKE_INSTALL_CONFIGURATION_TABLE, FAKE_EXIT_BOOT_SERVICES,
        FAKE_SET_VIRTUAL_ADDRESS_MAP, FAKE_OUTPUT_STRING};
    const EFI_STATUS failures[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL};
    unsigned runs = 0, booted = 0;
    for (fake_service service : services) {
        // Calls are numbered from 1, so the last one is included. A service called 4 times gets 12
        // runs with three failure codes, and one that was not called gets none.
        for (unsigned n = 1; n <= counts[service]; n++) {
            for (EFI_STATUS failure : failures) {
                // An injected answer writes no sizes, and a size probe's
                // EFI_BUFFER_TOO_SMALL always comes with them.
                if (service == FAKE_GET_MEMORY_MAP && failure == EFI_BUFFER_TOO_SMALL)
                    continue;
                SCOPED_TRACE(testing::Message() << "service " << service << " call " << n
                                                << " fails with 0x" << std::hex << failure);
                restart();
                fake_memory_map_add(EfiRuntimeServicesData, 0x7e000000, 4, EFI_MEMORY_RUNTIME);
                fake_fail(service, n, failure);
                bool reached = boot(options, &status);
                runs++;
                booted += reached;
                // Not reaching the hand-over is fine only with an error status; a success code
                // here would tell the firmware that the image finished normally.
                if (!reached) {
                    EXPECT_TRUE(EFI_ERROR(status));
                }
                // A failed free leaves its block; nothing else may stay.
                keep_allowed_leftovers(options, service == FAKE_FREE_PAGES);
                // After a refused FreePool the block is still in the ledger although the stub did
                // try to return it, so the blocks are marked as kept and do not count as leaks.
                if (service == FAKE_FREE_POOL)
                    for (auto &[p, block] : fake_fw().pool)
                        block.keep = true;
            }
        }
    }
    // Guards the sweep itself: a broken count would let the loops pass without doing anything. The
    // next two checks want a mix, with some failures tolerated and some fatal.
    EXPECT_GT(runs, 60u);
    EXPECT_GT(booted, 0u);
    EXPECT_LT(booted, runs);
}

} // namespace
