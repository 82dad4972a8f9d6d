// The kernel's device tree: the source chosen, copied into the new buffer,
// "/chosen" filled in and patched at the exit, the hand-over, and what every
// failure prints and gives back.
#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "stub/device_tree.h"
#include "stub/secure_boot.h"

namespace {

// Ends the console output of each failure that comes before ExitBootServices is called.
const char closing[] = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";
// The complete output of a successful run that found no source tree.
const char generating[] = "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n";

class DeviceTreeTest : public BootTest {
protected:
    // Lives as long as the test object, so cpu_state can point at it for the whole run. A test
    // that has set its own record keeps that one.
    cpu_state_record record = {};

    // Builds and leaves; true when the hand-over was reached.
    bool run(const char *cmdline, EFI_STATUS *status, UINT32 kernel = 0x40008000)
    {
        // The boot sequence's first step has made the CPU-state record.
        if (cpu_state == nullptr)
            cpu_state = &record;
        // The caught hand-over arrives as an exception, so an ordinary return from the call means
        // failure and its value is the error status.
        try {
            *status = build_dt_and_leave_firmware(handle, &image, kernel, cmdline);
            return false;
        } catch (const handoff_reached &) {
            *status = EFI_SUCCESS;
            return true;
        }
    }

    // Reads the copy taken at the hand-over, not the buffer the kernel would get. The pointer is
    // good only while that copy is left unchanged.
    const void *handed_tree() { return fake_handoff_seen.tree_copy.data(); }

    std::string prop(const void *tree, const char *path, const char *name, int *len = nullptr)
    {
        // A missing path yields a negative offset, which fdt_getprop rejects with a null pointer,
        // so this needs no check of its own.
        int node = fdt_path_offset(tree, path);
        int n;
        const char *p = static_cast<const char *>(fdt_getprop(tree, node, name, &n));
        if (len)
            *len = p ? n : -1;
        return p ? std::string(p, n) : std::string("<none>");
    }

    // The offset is in bytes. For a 64-bit property, 0 reads the high half and 4 the low half, so
    // callers check the length is 8 before reading at 4.
    UINT32 be32(const std::string &bytes, size_t at = 0)
    {
        return load_be32(bytes.data() + at);
    }
};

// A source tree: a memory node, a "/chosen" with "bootargs" and two
// reservation entries.
std::vector<uint8_t> source_tree(size_t extra = 0)
{
    std::vector<uint8_t> t(0x1000 + extra);
    void *p = t.data();
    // The sequential-write calls of libfdt must come in this order: create, reservation entries,
    // end of the reservations, nodes, finish. Properties of a node must precede its subnodes.
    fdt_create(p, t.size());
    fdt_add_reservemap_entry(p, 0x48000000, 0x1000);
    fdt_add_reservemap_entry(p, 0x49000000, 0x2000);
    fdt_finish_reservemap(p);
    fdt_begin_node(p, "");
    // One cell, where a generated tree has two, so a test can tell from this value which tree
    // reached the kernel.
    fdt_property_u32(p, "#address-cells", 1);
    fdt_begin_node(p, "memory@40000000");
    fdt_property_string(p, "device_type", "memory");
    fdt_end_node(p);
    fdt_begin_node(p, "chosen");
    fdt_property_string(p, "bootargs", "from the source");
    fdt_end_node(p);
    // Adds zero-filled bulk to the root for the case where the source must not fit the new buffer.
    if (extra) {
        std::vector<uint8_t> blob(extra);
        fdt_property(p, "big", blob.data(), blob.size());
    }
    fdt_end_node(p);
    fdt_finish(p);
    // Cuts the vector to the size in the header, so removing even a few bytes from the end makes a
    // truncated tree.
    t.resize(fdt_totalsize(p));
    return t;
}

TEST_F(DeviceTreeTest, GeneratedTreeForTheKernel)
{
    EFI_STATUS status;
    ASSERT_TRUE(run("console=ttyAMA0 root=/dev/vda", &status));
    EXPECT_EQ(fake_console_utf8(), generating);

    const void *t = handed_tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    EXPECT_EQ(fake_handoff_seen.kernel, 0x40008000u);
    EXPECT_EQ(fake_handoff_seen.tree_size, fdt_totalsize(t));
    EXPECT_LE(fake_handoff_seen.tree_size, DT_BUFFER_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fake_handoff_seen.tree) % 4096, 0u);
    // Packed: nothing free at the end of the blob.
    EXPECT_EQ(fdt_totalsize(t), fdt_off_dt_strings(t) + fdt_size_dt_strings(t));

    EXPECT_EQ(be32(prop(t, "/", "#address-cells")), 2u);
    EXPECT_EQ(be32(prop(t, "/", "#size-cells")), 2u);
    int len;
    // The length is spelled out because the property includes its NUL: 29 characters plus 1 make
    // 30. Building the string from the literal alone would stop before the NUL.
    EXPECT_EQ(prop(t, "/chosen", "bootargs", &len), std::string("console=ttyAMA0 root=/dev/vda\0", 30));
    std::string system = prop(t, "/chosen", "zarvo,uefi-system-table", &len);
    ASSERT_EQ(len, 8);
    // Pointers are 32 bits wide here, so the high cell of the 64-bit address is zero and the low
    // cell holds the whole pointer.
    EXPECT_EQ(be32(system), 0u);
    EXPECT_EQ(be32(system, 4), reinterpret_cast<UINT32>(&fake_fw().system));

    // The memory-map properties describe the published map.
    const memory_map_record *map =
        static_cast<const memory_map_record *>(fake_config_table(memory_map_table_guid));
    ASSERT_NE(map, nullptr);
    std::string start = prop(t, "/chosen", "zarvo,uefi-mmap-start", &len);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(be32(start), 0u);
    EXPECT_EQ(be32(start, 4), reinterpret_cast<UINT32>(map->descriptors));
    EXPECT_EQ(be32(prop(t, "/chosen", "zarvo,uefi-mmap-size")), map->map_size);
    EXPECT_EQ(be32(prop(t, "/chosen", "zarvo,uefi-mmap-desc-size")), map->descriptor_size);
    EXPECT_EQ(be32(prop(t, "/chosen", "zarvo,uefi-mmap-desc-ver")), map->descriptor_version);
    EXPECT_EQ(fake_pool_info(map)->type, EfiACPIReclaimMemory);

    // The runtime services got their virtual map; the published map says so.
    ASSERT_EQ(fake_fw().virtual_map.size(), 1u);
    EXPECT_EQ(fake_fw().virtual_map[0].VirtualStart, RUNTIME_VIRTUAL_BASE);
    bool found = false;
    // Steps by the size the map reports, not by sizeof, because firmware may use descriptors
    // longer than the structure.
    for (UINT32 off = 0; off < map->map_size; off += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        // Copied out because the map is a plain byte array with no promise of alignment for a
        // descriptor.
        std::memcpy(&d, map->descriptors + off, sizeof(d));
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            EXPECT_EQ(d.VirtualStart, RUNTIME_VIRTUAL_BASE);
            found = true;
        }
    }
    // Without this, a map holding no runtime descriptor would pass the loop unchecked.
    EXPECT_TRUE(found);
    // ExitBootServices has been called by now, so this marks every remaining pool and page block
    // as kept.
    keep_allowed_leftovers("");
}

TEST_F(DeviceTreeTest, FirmwareTreeCopiedWithoutReservations)
{
    // The configuration table refers to these bytes, so the vector has to outlive the run.
    std::vector<uint8_t> source = source_tree();
    fake_install_config_table(dtb_guid, source.data());
    EFI_STATUS status;
    ASSERT_TRUE(run("", &status));
    EXPECT_EQ(fake_console_utf8(), "EFI stub: Using DTB from configuration table\r\n"
                                   "EFI stub: Exiting boot services...\r\n");
    const void *t = handed_tree();
    // The source carries two reservation entries; none of them may reach the kernel's tree.
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);
    EXPECT_EQ(prop(t, "/memory@40000000", "device_type"), std::string("memory\0", 7));
    EXPECT_EQ(be32(prop(t, "/", "#address-cells")), 1u);
    // An empty command line writes no "bootargs": the source's stays.
    EXPECT_EQ(prop(t, "/chosen", "bootargs"), std::string("from the source\0", 16));
    // The builder gives the same bytes each time, so a fresh tree serves as the reference for the
    // one the run has read.
    EXPECT_EQ(source, source_tree()); // the firmware's tree is only read
    keep_allowed_leftovers("");
}

TEST_F(DeviceTreeTest, FirmwareTreeWithBadHeaderCountsAsNone)
{
    // Bytes of 0x11 cannot form the device tree magic number, so the header check fails.
    std::vector<uint8_t> junk(64, 0x11);
    fake_install_config_table(dtb_guid, junk.data());
    UINT32 size = 0x1234;
    EXPECT_EQ(dt_from_config_table(&size), nullptr);
    // The caller's size is left alone when no tree is returned.
    EXPECT_EQ(size, 0x1234u);
    // The direct call has printed its own error. Clearing it lets the check below see exactly one
    // from the run.
    fake_console_clear();

    EFI_STATUS status;
    ASSERT_TRUE(run("", &status));
    EXPECT_EQ(fake_console_utf8(),
              std::string("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, "
                          "ignoring ...\r\n") + generating);
    EXPECT_EQ(be32(prop(handed_tree(), "/", "#size-cells")), 2u);
    keep_allowed_leftovers("");
}

TEST_F(DeviceTreeTest, TreeFromFiles)
{
    fake_neighbours.files_status = EFI_SUCCESS;
    fake_neighbours.files = source_tree();
    // The header gives a size 100 bytes smaller than the buffer. A longer buffer is accepted; only
    // a shorter one counts as truncated.
    fake_neighbours.files.resize(fake_neighbours.files.size() + 100); // joined bytes behind it
    // A valid firmware tree is offered too, so the printed source line proves that the files take
    // precedence.
    std::vector<uint8_t> firmware = source_tree();
    fake_install_config_table(dtb_guid, firmware.data());
    EFI_STATUS status;
    ASSERT_TRUE(run("dtb=a.dtb", &status));
    EXPECT_EQ(fake_console_utf8(), "EFI stub: Using DTB from command line\r\n"
                                   "EFI stub: Exiting boot services...\r\n");
    // A non-empty command line replaces the source's "bootargs". The 10 bytes are 9 characters and
    // the NUL.
    EXPECT_EQ(prop(handed_tree(), "/chosen", "bootargs"), std::string("dtb=a.dtb\0", 10));
    keep_allowed_leftovers("");
}

TEST_F(DeviceTreeTest, DtbOptionIgnoredUnderSecureBoot)
{
    const char ignoring[] = "EFI stub: ERROR: Ignoring DTB from command line.\r\n";
    const struct {
        int state;
        const char *cmdline;
        const char *before; // printed before the generated tree's lines
    } cases[] = {
        {SECURE_BOOT_ENABLED, "root=/dev/vda dtb=evil.dtb", ignoring},
        {SECURE_BOOT_UNKNOWN, "root=/dev/vda dtb=evil.dtb", ignoring},
        // nothing named: nothing to ignore, nothing said
        {SECURE_BOOT_ENABLED, "root=/dev/vda", ""},
        {SECURE_BOOT_UNKNOWN, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.cmdline);
        restart();
        fake_neighbours.secure_boot_state = c.state;
        // Loading would succeed if it were tried, so the generated tree comes from the Secure Boot
        // decision and not from a failed load.
        fake_neighbours.files_status = EFI_SUCCESS;
        EFI_STATUS status;
        ASSERT_TRUE(run(c.cmdline, &status));
        EXPECT_EQ(fake_console_utf8(), std::string(c.before) + generating);
        // The state query is the only neighbour called: the files are not even asked for. An
        // unknown state is treated like an enabled one.
        EXPECT_EQ(fake_neighbour_log, std::vector<std::string>{"query_secure_boot_state"});
        keep_allowed_leftovers("");
    }
}

struct dt_failure {
    const char *name;
    // Each entry names a firmware call, which occurrence of it fails, counted from 1, and the
    // status it answers.
    std::vector<fake_injection> injections;
    EFI_STATUS files_status;
    std::vector<uint8_t> files;
    size_t firmware_extra; // a firmware tree this much larger than 1 page; 0 none
    bool novamap;
    const char *console;   // before the closing line
    EFI_STATUS status;
    // Also selects the cleanup expected: true means everything is given back, false means
    // ExitBootServices was called and the blocks stay.
    bool closing_line;
};

TEST_F(DeviceTreeTest, FailuresGiveBackWhatTheyTook)
{
    std::vector<uint8_t> tree = source_tree();
    // The header still states the full size, so these bytes fall 8 short of it.
    std::vector<uint8_t> truncated(tree.begin(), tree.end() - 8);
    std::vector<uint8_t> bad_header(tree);
    // Flips one bit of the magic number's first byte, 0xd0 to 0xd1, and leaves the rest of the
    // tree intact.
    bad_header[0] ^= 1;
    // Rows mostly follow the order of the steps, from the runtime map to the exit. The occurrence
    // numbers depend on that order: memory map call 1 is the runtime-map probe and call 3 the
    // final map, and with a tree from files the new buffer is page allocation 2 instead of 1. An
    // added or removed firmware call in the code under test shifts them.
    const dt_failure cases[] = {
        {"runtime-map probe answers success", {{FAKE_GET_MEMORY_MAP, 1, EFI_SUCCESS, false}},
         EFI_NOT_READY, {}, 0, false, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n",
         EFI_LOAD_ERROR, true},
        {"runtime-map buffer not allocated", {{FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES, false}},
         EFI_NOT_READY, {}, 0, false, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n",
         EFI_OUT_OF_RESOURCES, true},
        {"files fail to load", {}, EFI_DEVICE_ERROR, {}, 0, false,
         "EFI stub: ERROR: Failed to load device tree!\r\n", EFI_LOAD_ERROR, true},
        {"no 2 MiB buffer", {{FAKE_ALLOCATE_PAGES, 1, EFI_OUT_OF_RESOURCES, false}}, EFI_NOT_READY,
         {}, 0, false,
         "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n",
         EFI_LOAD_ERROR, true},
        {"no 2 MiB buffer, novamap, tree from files",
         {{FAKE_ALLOCATE_PAGES, 2, EFI_OUT_OF_RESOURCES, false}}, EFI_SUCCESS, tree, 0, true,
         "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n",
         EFI_LOAD_ERROR, true},
        {"file shorter than its header says", {}, EFI_SUCCESS, truncated, 0, false,
         "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Truncated device tree! foo!\r\n"
         "EFI stub: ERROR: Unable to construct new device tree.\r\n",
         EFI_LOAD_ERROR, true},
        {"file header invalid", {}, EFI_SUCCESS, bad_header, 0, false,
         "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Device Tree header not valid!\r\n"
         "EFI stub: ERROR: Unable to construct new device tree.\r\n",
         EFI_LOAD_ERROR, true},
        {"firmware tree larger than 2 MiB", {}, EFI_NOT_READY, {}, 0x200000, false,
         "EFI stub: Using DTB from configuration table\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Unable to construct new device tree.\r\n",
         EFI_LOAD_ERROR, true},
        {"final map not read", {{FAKE_GET_MEMORY_MAP, 3, EFI_DEVICE_ERROR, false}}, EFI_NOT_READY,
         {}, 0, false,
         "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
         "EFI stub: ERROR: Exit boot services failed.\r\n",
         EFI_LOAD_ERROR, true},
        // Once ExitBootServices was called: nothing printed, nothing freed.
        {"exit fails", {{FAKE_EXIT_BOOT_SERVICES, 1, EFI_DEVICE_ERROR, false}}, EFI_NOT_READY, {}, 0,
         false, "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n",
         EFI_LOAD_ERROR, false},
        {"exit fails twice", {{FAKE_EXIT_BOOT_SERVICES, 1, EFI_INVALID_PARAMETER, true}},
         EFI_NOT_READY, {}, 0, false,
         "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n",
         EFI_LOAD_ERROR, false},
    };
    for (const dt_failure &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the case's settings, because it resets the options and the neighbours
        // along with the firmware.
        restart();
        opt_novamap = c.novamap;
        fake_neighbours.files_status = c.files_status;
        fake_neighbours.files = c.files;
        // Declared outside the condition so that the installed tree stays alive until the run is
        // over.
        std::vector<uint8_t> firmware;
        if (c.firmware_extra) {
            // The 0x200000-byte property alone fills the 2 MiB buffer, so with the header and the
            // other nodes the tree cannot fit.
            firmware = source_tree(c.firmware_extra);
            fake_install_config_table(dtb_guid, firmware.data());
        }
        fake_fw().injections = c.injections;
        EFI_STATUS status;
        EXPECT_FALSE(run("", &status));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fake_console_utf8(), std::string(c.console) + (c.closing_line ? closing : ""));
        if (c.closing_line) {
            // Everything taken went back; the memory-map table is gone.
            EXPECT_EQ(fake_live_page_blocks(), 0u);
            EXPECT_EQ(fake_live_pool_blocks(), 0u);
            EXPECT_FALSE(fake_has_config_table(memory_map_table_guid));
        } else {
            // The new tree and the runtime map stay; the published map too.
            EXPECT_EQ(fake_live_page_blocks(), 1u);
            // With the virtual map in use, these two are the runtime map and the published map.
            // The page block above is the new tree's buffer.
            EXPECT_EQ(fake_live_pool_blocks(), 2u);
            EXPECT_TRUE(fake_has_config_table(memory_map_table_guid));
            keep_allowed_leftovers("");
        }
    }
}

TEST_F(DeviceTreeTest, NovamapLeavesPhysicalAddresses)
{
    opt_novamap = 1;
    EFI_STATUS status;
    ASSERT_TRUE(run("", &status));
    // The option skips the call altogether, so the runtime map's buffer is not needed either and
    // the published map is the only pool allocation.
    EXPECT_EQ(fake_calls(FAKE_SET_VIRTUAL_ADDRESS_MAP), 0u);
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), 1u); // only the published map
    const memory_map_record *map =
        static_cast<const memory_map_record *>(fake_config_table(memory_map_table_guid));
    for (UINT32 off = 0; off < map->map_size; off += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, map->descriptors + off, sizeof(d));
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            // Runtime regions are published with virtual equal to physical, in contrast to
            // RUNTIME_VIRTUAL_BASE in the default case.
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
        }
    }
    keep_allowed_leftovers("");
}

// The sizes SetVirtualAddressMap was given, then the fake's own answer.
std::vector<UINTN> virtual_map_sizes;
EFI_STATUS(EFIAPI *fake_set_virtual_map)(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *);

// Takes a slot in the runtime services table, so its signature and EFIAPI calling convention must
// match the service it replaces.
EFI_STATUS EFIAPI recording_set_virtual_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                            EFI_MEMORY_DESCRIPTOR *map)
{
    virtual_map_sizes.push_back(size);
    // Forwarding keeps the fake's own record of the virtual map up to date, which the test also
    // checks.
    return fake_set_virtual_map(size, descriptor_size, version, map);
}

TEST_F(DeviceTreeTest, MapWithoutRuntimeRegionsStillSetsTheVirtualMap)
{
    // Replaces the default map with one conventional region, so no descriptor carries the runtime
    // attribute.
    fake_map_set({descriptor(EfiConventionalMemory, 0x40000000, 0x10000)});
    // The list is global and would otherwise keep sizes from an earlier run in the same process.
    virtual_map_sizes.clear();
    // Saved before the slot is overwritten. In the reverse order the recorder would forward to
    // itself without end.
    fake_set_virtual_map = fake_fw().runtime.SetVirtualAddressMap;
    fake_fw().runtime.SetVirtualAddressMap = recording_set_virtual_map;
    EFI_STATUS status;
    ASSERT_TRUE(run("", &status));
    // One element of value 0: the service is called exactly once, with an empty map, instead of
    // being skipped.
    EXPECT_EQ(virtual_map_sizes, std::vector<UINTN>{0});
    EXPECT_TRUE(fake_fw().virtual_map.empty());
    keep_allowed_leftovers("");
}

TEST_F(DeviceTreeTest, CpuStateRecordedBeforeTheHandOver)
{
    // Hides the fixture's member of the same name. Since cpu_state is set before the run, the
    // helper leaves it pointing here.
    cpu_state_record record = {1, 2, 0, 0};
    cpu_state = &record;
    fake_cpu.cpsr = 0x600001d3;
    fake_cpu.sctlr = 0x00c5107d;
    EFI_STATUS status;
    ASSERT_TRUE(run("", &status));
    // The run ends in the hand-over exception, so values found here must have been stored before
    // the jump to the kernel.
    EXPECT_EQ(record.cpsr_exit, 0x600001d3u);
    EXPECT_EQ(record.control_exit, 0x00c5107du);
    keep_allowed_leftovers("");
}

} // namespace
