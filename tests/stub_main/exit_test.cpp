// Leaving boot services: the runtime virtual map, the device-tree patch,
// ExitBootServices with its one retry and SetVirtualAddressMap.
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <vector>

#include "stub/device_tree.h"
#include "stub/exit.h"
#include "stub_main_fixture.h"

namespace {

const EFI_GUID memory_map_guid = MEMORY_MAP_TABLE_GUID;
// EFI_MEMORY_RUNTIME is the bit that selects a descriptor for the virtual map, whatever its memory
// type.
const uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that steps by sizeof instead of the
// reported size reads wrong entries from the second one on.
const UINTN D = 48; // the fake firmware's descriptor size

// Holds what the steps before the exit would have prepared: a finished tree and a buffer for the
// runtime map, both reached through state. Tests call set_runtime_buffer or
// alloc_runtime_map_buffer first, then patch the tree directly or through leave_boot_services, and
// read the results back from "/chosen".
class ExitTest : public StubMainTest {
protected:
    // A packed tree with the memory-map placeholders in "/chosen".
    std::vector<uint8_t> tree = std::vector<uint8_t>(4096);
    // Owns the memory that state.runtime_map points at, so it may be resized only through
    // set_runtime_buffer.
    std::vector<uint8_t> runtime_buffer;
    leave_firmware_state state = {};

    // The placeholders already have their final lengths, 8 bytes for the address and 4 for each of
    // the others, because the patch overwrites values in place and cannot make room.
    void SetUp() override
    {
        StubMainTest::SetUp();
        void *t = tree.data();
        ASSERT_EQ(fdt_create_empty_tree(t, tree.size()), 0);
        int chosen = fdt_add_subnode(t, 0, "chosen");
        uint8_t ones[8];
        // All ones, so that a field the patch forgot reads as 0xffffffff and not as a plausible
        // zero.
        std::memset(ones, 0xff, 8);
        fdt_setprop(t, chosen, "zarvo,uefi-mmap-start", ones, 8);
        fdt_setprop(t, chosen, "zarvo,uefi-mmap-size", ones, 4);
        fdt_setprop(t, chosen, "zarvo,uefi-mmap-desc-size", ones, 4);
        fdt_setprop(t, chosen, "zarvo,uefi-mmap-desc-ver", ones, 4);
        // Packing removes the spare space. A patch that tried to add or lengthen a property would
        // fail here instead of passing unnoticed.
        fdt_pack(t);
        state.new_tree = t;
    }

    void set_runtime_buffer(size_t bytes)
    {
        // The assignment may move the storage, so the pointer in state is taken again afterwards.
        runtime_buffer.assign(bytes, 0);
        state.runtime_map = runtime_buffer.data();
        state.runtime_map_size = bytes;
    }

    // Values in a device tree are big-endian. A wrong length is reported under the property's
    // name, and a missing property reads as 0 instead of being dereferenced.
    UINT32 chosen_u32(const char *name)
    {
        int chosen = fdt_path_offset(tree.data(), "/chosen");
        int len;
        const void *p = fdt_getprop(tree.data(), chosen, name, &len);
        EXPECT_EQ(len, 4) << name;
        return p ? load_be32(p) : 0;
    }

    // The high word comes first: the words 0 and 0x7f000000 give 0x7f000000.
    uint64_t chosen_u64(const char *name)
    {
        int chosen = fdt_path_offset(tree.data(), "/chosen");
        int len;
        const uint8_t *p = static_cast<const uint8_t *>(fdt_getprop(tree.data(), chosen, name, &len));
        EXPECT_EQ(len, 8) << name;
        return p ? (uint64_t(load_be32(p)) << 32 | load_be32(p + 4)) : 0;
    }
};

// Descriptors at the firmware's stride, as a map buffer.
std::vector<uint8_t> map_bytes(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, UINTN stride = D)
{
    // Bytes between the end of a descriptor and the next stride stay zero.
    std::vector<uint8_t> bytes(map.size() * stride, 0);
    for (size_t i = 0; i < map.size(); i++)
        std::memcpy(bytes.data() + i * stride, &map[i], sizeof(map[i]));
    return bytes;
}

EFI_MEMORY_DESCRIPTOR at(const std::vector<uint8_t> &bytes, size_t i, UINTN stride = D)
{
    EFI_MEMORY_DESCRIPTOR d;
    // Copied out byte by byte, since a byte buffer promises no alignment for the structure.
    std::memcpy(&d, bytes.data() + i * stride, sizeof(d));
    return d;
}

// Regions are placed one after another in map order. The first takes 64 KiB; the second keeps its
// 20 KiB offset, giving 64 + 20 = 84 KiB. The third lies on 2 MiB and moves up to the next such
// boundary, V + 0x200000, and its 3 MiB lead to V + 0x500000 for the fourth.
TEST_F(ExitTest, RuntimeRegionsLaidOutFrom512MiB)
{
    const uint64_t V = RUNTIME_VIRTUAL_BASE;
    std::vector<uint8_t> map = map_bytes({
        descriptor(EfiRuntimeServicesCode, 0x7f000000, 16, RT),  // on 64 KiB
        descriptor(EfiConventionalMemory, 0x40000000, 0x1000),   // not runtime
        descriptor(EfiRuntimeServicesData, 0x7f105000, 3, RT),   // 20 KiB past 64 KiB
        descriptor(EfiRuntimeServicesCode, 0x7f400000, 768, RT), // on 2 MiB, 3 MiB long
        descriptor(EfiMemoryMappedIO, 0x7f900000, 512, RT),      // 1 MiB past 2 MiB
    });
    std::vector<uint8_t> out(map.size());
    // A value that no right answer has, so the check fails if the count is never written.
    UINT32 count = 99;
    ASSERT_TRUE(build_runtime_virtual_map(map.data(), map.size(), D, out.data(), out.size(), &count));
    ASSERT_EQ(count, 4u);
    const uint64_t expected[] = {V, V + 84 * 1024, V + 0x200000, V + 0x500000};
    // Entry 1 is ordinary memory, so the output is denser than the input: output 1 comes from map
    // entry 2.
    const size_t runtime[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at(map, runtime[i]).VirtualStart, expected[i]);
        // The copy is the whole descriptor with its new address.
        EXPECT_EQ(std::memcmp(out.data() + i * D, map.data() + runtime[i] * D, D), 0);
    }
    EXPECT_EQ(at(map, 1).VirtualStart, 0u);
}

// The addresses are written into the map itself, and the count of 0 tells the later step that
// there is nothing to hand to SetVirtualAddressMap. In this mode the output is not touched, so a
// null buffer of size 0 is valid.
TEST_F(ExitTest, NovamapKeepsPhysicalAddressesAndCopiesNothing)
{
    opt_novamap = 1;
    std::vector<uint8_t> map = map_bytes({descriptor(EfiRuntimeServicesCode, 0x7f000000, 16, RT),
                                          descriptor(EfiRuntimeServicesData, 0x7f105000, 3, RT)});
    UINT32 count = 99;
    ASSERT_TRUE(build_runtime_virtual_map(map.data(), map.size(), D, nullptr, 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(at(map, 0).VirtualStart, 0x7f000000u);
    EXPECT_EQ(at(map, 1).VirtualStart, 0x7f105000u);
}

TEST_F(ExitTest, RuntimeCopyStaysInsideItsBuffer)
{
    // Room for two descriptors, three in the map: the copy stops, and the
    // exact-size buffer lets the sanitizer see any overrun.
    std::vector<uint8_t> map = map_bytes({descriptor(EfiRuntimeServicesCode, 0x7f000000, 1, RT),
                                          descriptor(EfiRuntimeServicesCode, 0x7f010000, 1, RT),
                                          descriptor(EfiRuntimeServicesCode, 0x7f020000, 1, RT)});
    // 120 bytes: two descriptors use 96, and the 24 left over are too few for a third. A check
    // that only asked whether any space was left would write past the end.
    UINT8 *out = static_cast<UINT8 *>(std::malloc(2 * D + D / 2));
    UINT32 count;
    EXPECT_FALSE(build_runtime_virtual_map(map.data(), map.size(), D, out, 2 * D + D / 2, &count));
    // Even on failure the count tells how many descriptors were really copied.
    EXPECT_EQ(count, 2u);
    std::free(out);
}

TEST_F(ExitTest, PatchWritesTheFinalMapIntoChosen)
{
    fake_memory_map_add(EfiRuntimeServicesData, 0x7f105000, 3, RT);
    // Room for 16 descriptors, far more than the runtime regions in the map, so size plays no part
    // in this test.
    set_runtime_buffer(16 * D);
    memory_map_record *map;
    // The snapshot belongs to the caller, who frees it at the end; patching only borrows it.
    ASSERT_EQ(snapshot_memory_map(&map, 0), EFI_SUCCESS);
    ASSERT_EQ(patch_dt_memory_map(map, &state), EFI_SUCCESS);
    EXPECT_EQ(state.boot_map, map);
    // The region added above and the one at 0x7f000000 that the fake's map starts with.
    EXPECT_EQ(state.runtime_count, 2u);
    // The kernel is given the address of the descriptors, not that of the record which holds them.
    EXPECT_EQ(chosen_u64("zarvo,uefi-mmap-start"), reinterpret_cast<UINT32>(map->descriptors));
    EXPECT_EQ(chosen_u32("zarvo,uefi-mmap-size"), map->map_size);
    EXPECT_EQ(chosen_u32("zarvo,uefi-mmap-desc-size"), D);
    EXPECT_EQ(chosen_u32("zarvo,uefi-mmap-desc-ver"), 1u);

    // A map whose descriptors cannot be walked is refused.
    map->descriptor_size = 0;
    EXPECT_EQ(patch_dt_memory_map(map, &state), EFI_LOAD_ERROR);
    fake_fw().boot.FreePool(map);
}

TEST_F(ExitTest, PatchNeedsChosenAndItsPlaceholders)
{
    set_runtime_buffer(16 * D);
    memory_map_record *map;
    ASSERT_EQ(snapshot_memory_map(&map, 0), EFI_SUCCESS);
    std::vector<uint8_t> bare(1024);
    fdt_create_empty_tree(bare.data(), bare.size());
    // First a tree without "/chosen", then one whose node has a start property of 4 bytes where 8
    // are needed. Both have to be refused, since a kernel given a partly patched tree could not
    // find its memory map.
    state.new_tree = bare.data();
    EXPECT_EQ(patch_dt_memory_map(map, &state), EFI_LOAD_ERROR);
    // A placeholder of the wrong length cannot be written in place.
    int chosen = fdt_add_subnode(bare.data(), 0, "chosen");
    fdt_setprop(bare.data(), chosen, "zarvo,uefi-mmap-start", "1234", 4);
    EXPECT_EQ(patch_dt_memory_map(map, &state), EFI_LOAD_ERROR);
    fake_fw().boot.FreePool(map);
}

// Script for counting_patch. A zeroed value means no failure and no hook, because EFI_SUCCESS is
// 0.
struct counted_callback {
    unsigned runs;
    // Indexed by run number, which starts at 1, so element 0 is not used.
    EFI_STATUS fail_run[3];
    // Called with the run number before the outcome of that run is decided.
    std::function<void(unsigned)> before;
};
// Global because leave_boot_services takes a plain function pointer, which cannot carry captured
// data. Each test that uses it resets it first.
counted_callback cb;

EFI_STATUS EFIAPI counting_patch(memory_map_record *map, leave_firmware_state *state)
{
    cb.runs++;
    if (cb.before)
        cb.before(cb.runs);
    // The bound keeps the index inside the array; a third run would go straight to the real patch.
    if (cb.runs < 3 && cb.fail_run[cb.runs] != EFI_SUCCESS)
        return cb.fail_run[cb.runs];
    return patch_dt_memory_map(map, state);
}

// The first snapshot is taken before the callback adds a region, so it is out of date at the exit
// call. EFI_INVALID_PARAMETER is how firmware reports a stale map key, and the answer is to read
// the map again, run the callback again and call exit once more.
TEST_F(ExitTest, RetryOnInvalidParameterReadsTheMapAgain)
{
    set_runtime_buffer(16 * D);
    cb = {};
    // The firmware's map changes between the first read and the exit.
    cb.before = [](unsigned run) {
        if (run == 1)
            fake_memory_map_add(EfiRuntimeServicesData, 0x7e000000, 32, RT);
    };
    fake_fail(FAKE_EXIT_BOOT_SERVICES, 1, EFI_INVALID_PARAMETER);
    ASSERT_EQ(leave_boot_services(nullptr, &state, counting_patch), EFI_SUCCESS);
    EXPECT_TRUE(fake_fw().exited);
    EXPECT_EQ(cb.runs, 2u);
    EXPECT_EQ(fake_exit_calls(), 2u);
    // The second run started again from 512 MiB and counted afresh.
    EXPECT_EQ(state.runtime_count, 2u);
    memory_map_record *map = state.boot_map;
    // The retry reuses the record that is already published, as no table could be installed any
    // more at that point.
    EXPECT_EQ(fake_config_table(memory_map_guid), map);
    EXPECT_EQ(chosen_u32("zarvo,uefi-mmap-size"), map->map_size);
    EXPECT_EQ(map->map_size, fake_map_now().size() * D);
    EXPECT_EQ(at(runtime_buffer, 0).VirtualStart, RUNTIME_VIRTUAL_BASE);
    EXPECT_EQ(at(runtime_buffer, 0).PhysicalStart, 0x7f000000u);
    EXPECT_EQ(at(runtime_buffer, 1).PhysicalStart, 0x7e000000u);
    // The region at 0x7f000000 fills the first 64 KiB step, so the new one follows at 0x10000.
    EXPECT_EQ(at(runtime_buffer, 1).VirtualStart, RUNTIME_VIRTUAL_BASE + 0x10000);
    fake_keep(map);
}

// The failures to inject, then how far the sequence must get: callback runs, exit calls and
// whether the record outlives the failure.
struct leave_case {
    const char *name;
    std::vector<fake_injection> injections;
    EFI_STATUS fail_first_run, fail_second_run;
    EFI_STATUS status;
    unsigned runs, exits;
    bool table_left; // the published record stays installed and allocated
};

// The dividing line is the first exit call. Before it a failure takes the table back and frees the
// record; after it neither service may be used, so both stay. Map read 1 asks for the size, read 2
// fetches the map and read 3 is the one after a refused exit.
TEST_F(ExitTest, LeaveBootServicesFailures)
{
    const EFI_STATUS IP = EFI_INVALID_PARAMETER;
    const leave_case cases[] = {
        {"map not read", {{FAKE_GET_MEMORY_MAP, 2, EFI_DEVICE_ERROR, false}}, 0, 0,
         EFI_DEVICE_ERROR, 0, 0, false},
        {"table not installed", {{FAKE_INSTALL_CONFIGURATION_TABLE, 1, EFI_OUT_OF_RESOURCES, false}},
         0, 0, EFI_OUT_OF_RESOURCES, 0, 0, false},
        {"callback fails on its first run", {}, EFI_LOAD_ERROR, 0, EFI_LOAD_ERROR, 1, 0, false},
        {"exit fails with another error: no retry",
         {{FAKE_EXIT_BOOT_SERVICES, 1, EFI_DEVICE_ERROR, false}}, 0, 0, EFI_DEVICE_ERROR, 1, 1,
         true},
        {"re-read fails", {{FAKE_EXIT_BOOT_SERVICES, 1, IP, false}, {FAKE_GET_MEMORY_MAP, 3, EFI_DEVICE_ERROR, false}},
         0, 0, EFI_DEVICE_ERROR, 1, 1, true},
        {"callback fails on its second run", {{FAKE_EXIT_BOOT_SERVICES, 1, IP, false}}, 0,
         EFI_LOAD_ERROR, EFI_LOAD_ERROR, 2, 1, true},
        {"both exits answer invalid parameter", {{FAKE_EXIT_BOOT_SERVICES, 1, IP, true}}, 0, 0, IP,
         2, 2, true},
    };
    for (const leave_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_start();
        fake_ext_install();
        // A global that a case sets and does not clear, so it has to be reset by hand.
        exit_boot_services_called = 0;
        set_runtime_buffer(16 * D);
        cb = {};
        cb.fail_run[1] = c.fail_first_run;
        cb.fail_run[2] = c.fail_second_run;
        fake_fw().injections = c.injections;
        EXPECT_EQ(leave_boot_services(nullptr, &state, counting_patch), c.status);
        EXPECT_EQ(cb.runs, c.runs);
        EXPECT_EQ(fake_exit_calls(), c.exits);
        // Set as soon as an exit was tried, even a refused one, because the firmware may already
        // have shut down part of its services.
        EXPECT_EQ(exit_boot_services_called, c.exits ? 1 : 0);
        EXPECT_EQ(fake_has_config_table(memory_map_guid), c.table_left);
        EXPECT_EQ(fake_live_pool_blocks(), c.table_left ? 1u : 0u);
        // The record was left on purpose, so it is marked before the fake checks for leaks.
        if (c.table_left)
            fake_keep(fake_config_table(memory_map_guid));
        fake_firmware_finish();
    }
    // The last pass finished the fake, so it is started again and the test does not end without
    // one.
    fake_firmware_start();
}

// Stopping the bridges calls into the firmware, which may change the memory map. The log is
// inspected from inside the callback, when the map has already been read, which proves the order
// and not just that the call was made.
TEST_F(ExitTest, PciStopComesBeforeTheFinalMap)
{
    set_runtime_buffer(16 * D);
    opt_disable_early_pci_dma = 1;
    cb = {};
    cb.before = [](unsigned) {
        EXPECT_EQ(fake_neighbour_log, std::vector<std::string>{"stop_pci_bridge_dma"});
    };
    ASSERT_EQ(leave_boot_services(nullptr, &state, counting_patch), EFI_SUCCESS);
    fake_keep(state.boot_map);
}

// The runtime map as the firmware was given it.
std::vector<std::pair<uint64_t, uint64_t>> physical_virtual(const std::vector<EFI_MEMORY_DESCRIPTOR> &m)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const EFI_MEMORY_DESCRIPTOR &d : m)
        out.push_back({d.PhysicalStart, d.VirtualStart});
    return out;
}

// The buffer is sized for every map entry, runtime or not, at 48 bytes. The two runtime
// descriptors then arrive with 64 bytes each and need 128. Passing the probed size to
// SetVirtualAddressMap would make the firmware read the second entry from the wrong offset.
TEST_F(ExitTest, VirtualMapUsesTheFinalDescriptorSize)
{
    // Probe at 48 bytes a descriptor; the final map has 64-byte ones.
    VOID *buffer;
    UINT32 size;
    fake_memory_map_add(EfiRuntimeServicesData, 0x7e000000, 32, RT);
    ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &size), EFI_SUCCESS);
    EXPECT_EQ(size, fake_map_now().size() * D);
    state.runtime_map = static_cast<UINT8 *>(buffer);
    state.runtime_map_size = size;
    // Changed after the probe, so only the final read of the map reports 64.
    fake_fw().descriptor_size = 64;
    ASSERT_EQ(leave_boot_services(nullptr, &state, patch_dt_memory_map), EFI_SUCCESS);
    apply_runtime_virtual_map(&state);
    EXPECT_EQ(fake_calls(FAKE_SET_VIRTUAL_ADDRESS_MAP), 1u);
    using pv = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(physical_virtual(fake_fw().virtual_map),
              (std::vector<pv>{{0x7f000000, RUNTIME_VIRTUAL_BASE},
                               {0x7e000000, RUNTIME_VIRTUAL_BASE + 0x10000}}));
    // After a successful exit neither block can be freed any more; the record and the buffer stay
    // for the kernel.
    fake_keep(state.boot_map);
    fake_keep(buffer);
}

TEST_F(ExitTest, FinalMapWithMoreRuntimeDescriptorsThanTheBufferHolds)
{
    VOID *buffer;
    UINT32 size;
    ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &size), EFI_SUCCESS);
    state.runtime_map = static_cast<UINT8 *>(buffer);
    state.runtime_map_size = size;
    // The probe saw two descriptors; the final map holds more runtime ones.
    for (int i = 0; i < 4; i++)
        fake_memory_map_add(EfiRuntimeServicesData, 0x7e000000 + i * 0x100000, 1, RT);
    // The overflow is found in the callback, before the first exit call, so the table can still be
    // withdrawn and the buffer freed normally.
    EXPECT_EQ(leave_boot_services(nullptr, &state, patch_dt_memory_map), EFI_LOAD_ERROR);
    EXPECT_FALSE(fake_has_config_table(memory_map_guid));
    EXPECT_EQ(fake_exit_calls(), 0u);
    fake_fw().boot.FreePool(buffer);
}

TEST_F(ExitTest, FailedVirtualMapMarksPublishedRuntimeRegions)
{
    set_runtime_buffer(16 * D);
    ASSERT_EQ(leave_boot_services(nullptr, &state, patch_dt_memory_map), EFI_SUCCESS);
    // Taken after the exit has filled the buffer, to show that the failure path leaves it alone.
    std::vector<uint8_t> runtime_before = runtime_buffer;
    fake_fail(FAKE_SET_VIRTUAL_ADDRESS_MAP, 1, EFI_UNSUPPORTED);
    apply_runtime_virtual_map(&state);
    memory_map_record *map = state.boot_map;
    // Walks by the stride kept in the record, as the kernel would.
    for (UINT32 off = 0; off < map->map_size; off += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, map->descriptors + off, sizeof(d));
        // All ones marks a runtime region without a virtual mapping; entries that are not runtime
        // keep 0.
        EXPECT_EQ(d.VirtualStart, (d.Attribute & EFI_MEMORY_RUNTIME) ? ~0ull : 0ull) << off;
    }
    EXPECT_EQ(runtime_buffer, runtime_before);
    fake_keep(map);
}

TEST_F(ExitTest, RuntimeBufferProbe)
{
    VOID *buffer = nullptr;
    UINT32 size = 0;
    // A size probe passes no room and expects EFI_BUFFER_TOO_SMALL. Success is therefore no usable
    // answer and becomes EFI_LOAD_ERROR.
    fake_fail(FAKE_GET_MEMORY_MAP, 1, EFI_SUCCESS);
    EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &size), EFI_LOAD_ERROR);
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_live_pool_blocks(), 0u);
}

} // namespace
