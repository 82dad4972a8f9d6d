// Recording stand-ins for the stub steps outside the main road.
#include "fake_stub_neighbours.h"

#include <cstring>

#include "../stub/fake_firmware.h"
#include "stub/files.h"
#include "stub/firmware.h"
#include "stub/framebuffer.h"
#include "stub/graphics.h"
#include "stub/initrd.h"
#include "stub/pci.h"
#include "stub/random_seed.h"
#include "stub/secure_boot.h"
#include "stub/tpm_log.h"

// Replaces the stub's side steps with functions that append their name to fake_neighbour_log and
// answer from fake_neighbours, so a test can compare the order of the whole boot sequence in one
// list. Two of them also write back into the script what they were passed. Loading files does real
// work: it takes pages and copies the scripted bytes into them. Call fake_neighbours_reset before
// each test, because the log and the script are globals that outlive it.
fake_neighbour_script fake_neighbours;
std::vector<std::string> fake_neighbour_log;
UINT32 fake_files_address;
unsigned fake_pool_calls_at_seed;

struct framebuffer_info_record {
    UINT32 words[16];
};

namespace {
// One static record serves every call, so handing it out allocates nothing and dropping it has
// nothing to free.
framebuffer_info_record the_framebuffer;
}

void fake_neighbours_reset()
{
    // The values follow the declaration order of fake_neighbour_script; a field added in the
    // middle of the struct shifts them all.
    fake_neighbours = {false, EFI_UNSUPPORTED, SECURE_BOOT_DISABLED, EFI_NOT_READY, {}, 0, 0};
    fake_neighbour_log.clear();
    fake_files_address = 0;
    fake_pool_calls_at_seed = 0;
}

framebuffer_info_record *create_framebuffer_info_record(void)
{
    fake_neighbour_log.push_back("create_framebuffer_info_record");
    return fake_neighbours.make_framebuffer ? &the_framebuffer : nullptr;
}

void drop_framebuffer_info_record(framebuffer_info_record *record)
{
    // A null record gets its own log entry, so a test can tell a drop without a record from a real
    // one.
    fake_neighbour_log.push_back(record ? "drop_framebuffer_info_record" : "drop_none");
}

EFI_STATUS choose_and_set_graphics_mode(framebuffer_info_record *, const EFI_GUID *,
                                        UINTN handles_size)
{
    fake_neighbour_log.push_back("choose_and_set_graphics_mode");
    fake_neighbours.graphics_handles_size = handles_size;
    return fake_neighbours.graphics_status;
}

void fetch_tpm_event_log(void)
{
    fake_neighbour_log.push_back("fetch_tpm_event_log");
}

EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *, UINT32, UINT32 hard_limit,
                                VOID **)
{
    fake_neighbour_log.push_back("load_initial_ramdisk");
    fake_neighbours.initrd_hard_limit = hard_limit;
    return EFI_SUCCESS;
}

EFI_STATUS publish_random_seed(void)
{
    fake_neighbour_log.push_back("publish_random_seed");
    // The count is copied now because later pool allocations raise it; a test can then number the
    // allocations that follow this step.
    fake_pool_calls_at_seed = fake_calls(FAKE_ALLOCATE_POOL);
    return EFI_NOT_FOUND;
}

int query_secure_boot_state(void)
{
    fake_neighbour_log.push_back("query_secure_boot_state");
    return fake_neighbours.secure_boot_state;
}

EFI_STATUS load_files_from_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *option,
                                   INT32 option_size, UINT32, UINT32, UINT32 *out_address,
                                   UINT32 *out_size)
{
    fake_neighbour_log.push_back("load_files_from_cmdline");
    // The size counts bytes without a terminator: four CHAR16 characters of two bytes make 8. A
    // mismatch only adds a log entry, so it shows up when the log is compared, and the call still
    // goes on.
    if (option_size != 8 || std::memcmp(option, u"dtb=", 8) != 0)
        fake_neighbour_log.push_back("wrong option");
    if (fake_neighbours.files_status != EFI_SUCCESS)
        return fake_neighbours.files_status;
    UINT32 size = fake_neighbours.files.size();
    // The pages may lie anywhere below 4 GiB. On failure the status goes back before
    // fake_files_address or the size is set.
    EFI_STATUS status = alloc_pages_below(size, out_address, 0xffffffff);
    if (status != EFI_SUCCESS)
        return status;
    std::memcpy(reinterpret_cast<void *>(*out_address), fake_neighbours.files.data(), size);
    fake_files_address = *out_address;
    *out_size = size;
    return EFI_SUCCESS;
}

void stop_pci_bridge_dma(void)
{
    fake_neighbour_log.push_back("stop_pci_bridge_dma");
}
