// Wrappers over the shared fake firmware's services for the boot-sequence
// tests (see fake_firmware_ext.h).
#include "fake_firmware_ext.h"

#include <gtest/gtest.h>

#include "../stub/fake_firmware.h"
#include "zarvo/boot_entry.h"
#include "zarvo/unpack.h"

// Puts wrappers in front of the fake firmware's services and stands in for the decompressor
// functions that the stub calls. Each wrapper first asks whether ExitBootServices has been called;
// if so the test fails and the call is refused, otherwise it goes on to the saved original. Page
// frees are also recorded, and a partial free splits its block beforehand. A boot ends in
// firmware_stub_handoff, which saves its arguments and throws back to the test. fake_ext_install
// has to run after each start of the fake, since it saves the originals and resets the shared
// records.
std::vector<fake_page_free> fake_page_frees;
fake_handoff fake_handoff_seen;
unsigned fake_got_fixups;
const uint32_t default_kernel_size = 0x3d49cc;
const uint32_t default_kernel_bss = 0x2000;
// A test may change both sizes before a boot; the next install puts the defaults back.
uint32_t fake_kernel_size = default_kernel_size;
uint32_t fake_kernel_bss = default_kernel_bss;

namespace {

// Copied by value, so the original pointers survive when the live table is overwritten.
EFI_BOOT_SERVICES original;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL original_out;

// After the first ExitBootServices call only GetMemoryMap and
// ExitBootServices may be used, whatever that call answered.
bool forbidden(const char *name)
{
    if (fake_exit_calls() == 0)
        return false;
    // Does not stop the test: the wrapper returns EFI_UNSUPPORTED and the stub's reaction can
    // still be observed.
    ADD_FAILURE() << name << " called after ExitBootServices was called";
    return true;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (forbidden("FreePages"))
        return EFI_UNSUPPORTED;
    // Recorded before the outcome is known, so frees that the firmware refuses appear too.
    fake_page_frees.push_back({memory, pages});
    // A free of part of a block: split the block in the ledger first.
    fake_firmware &fw = fake_fw();
    for (auto &[address, block] : fw.pages) {
        uint64_t end = address + uint64_t(block.pages) * EFI_PAGE_SIZE;
        uint64_t free_end = memory + uint64_t(pages) * EFI_PAGE_SIZE;
        // Skips blocks that do not contain the whole range, and an exact match, which needs no
        // split.
        if (memory < address || free_end > end || (memory == address && pages == block.pages))
            continue;
        // A copy, because erasing the entry ends the life of what block refers to. For 8 pages at
        // 0x1000 with 2 freed at 0x3000, the ledger then holds 2 pages at 0x1000, 2 at 0x3000 and
        // 4 at 0x5000.
        fake_page_block whole = block;
        fw.pages.erase(address);
        if (memory > whole.address)
            fw.pages[whole.address] = {whole.address, UINTN((memory - whole.address) / EFI_PAGE_SIZE),
                                       whole.type, whole.keep};
        fw.pages[memory] = {memory, pages, whole.type, whole.keep};
        if (free_end < end)
            fw.pages[free_end] = {free_end, UINTN((end - free_end) / EFI_PAGE_SIZE), whole.type,
                                  whole.keep};
        // The map was changed under the loop, so going on with its iterator would not be valid.
        break;
    }
    // The range is now a block of its own, or matched none and is left for the original to judge.
    return original.FreePages(memory, pages);
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                                 EFI_PHYSICAL_ADDRESS *a)
{
    return forbidden("AllocatePages") ? EFI_UNSUPPORTED : original.AllocatePages(t, m, n, a);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE t, UINTN n, VOID **b)
{
    return forbidden("AllocatePool") ? EFI_UNSUPPORTED : original.AllocatePool(t, n, b);
}

EFI_STATUS EFIAPI free_pool(VOID *b)
{
    return forbidden("FreePool") ? EFI_UNSUPPORTED : original.FreePool(b);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *g, VOID *t)
{
    return forbidden("InstallConfigurationTable") ? EFI_UNSUPPORTED
                                                  : original.InstallConfigurationTable(g, t);
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i)
{
    return forbidden("HandleProtocol") ? EFI_UNSUPPORTED : original.HandleProtocol(h, g, i);
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *s,
                                EFI_HANDLE *b)
{
    return forbidden("LocateHandle") ? EFI_UNSUPPORTED : original.LocateHandle(t, g, k, s, b);
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    // Printing counts as well: a message on an error path after the exit call would fail the test.
    return forbidden("OutputString") ? EFI_UNSUPPORTED : original_out.OutputString(self, text);
}

} // namespace

void fake_ext_install()
{
    fake_firmware &fw = fake_fw();
    // Must see the untouched table. A second install on the same started fake would save the
    // wrappers as originals, and each call would then recurse without end.
    original = fw.boot;
    original_out = fw.con_out;
    fake_page_frees.clear();
    fake_handoff_seen = {};
    fake_got_fixups = 0;
    fake_kernel_size = default_kernel_size;
    fake_kernel_bss = default_kernel_bss;
    fw.boot.FreePages = free_pages;
    fw.boot.AllocatePages = allocate_pages;
    fw.boot.AllocatePool = allocate_pool;
    fw.boot.FreePool = free_pool;
    fw.boot.InstallConfigurationTable = install_configuration_table;
    fw.boot.HandleProtocol = handle_protocol;
    fw.boot.LocateHandle = locate_handle;
    fw.con_out.OutputString = output_string;
}

unsigned fake_exit_calls()
{
    return fake_calls(FAKE_EXIT_BOOT_SERVICES);
}

void fake_map_set(const std::vector<EFI_MEMORY_DESCRIPTOR> &map)
{
    fake_fw().memory_map = map;
    // A new key makes an earlier snapshot stale, as a change of the map does on real firmware.
    fake_fw().map_key++;
}

// ---- the decompressor's side of the image ----

uint32_t payload_kernel_size(void)
{
    return fake_kernel_size;
}

uint32_t kernel_bss_size(void)
{
    return fake_kernel_bss;
}

uint32_t boot_apply_load_offset(void)
{
    // Only counted; the offset of 0 leaves the addresses as they are.
    fake_got_fixups++;
    return 0;
}

void firmware_stub_handoff(uint32_t kernel, const void *dtb, uint32_t dtb_size)
{
    fake_handoff_seen.reached = true;
    fake_handoff_seen.kernel = kernel;
    fake_handoff_seen.tree = dtb;
    fake_handoff_seen.tree_size = dtb_size;
    const uint8_t *p = static_cast<const uint8_t *>(dtb);
    // Copied before the throw, so that tests can read the tree whatever happens to the stub's
    // buffer later.
    fake_handoff_seen.tree_copy.assign(p, p + dtb_size);
    // The real hand-over does not return, so the stub has no code after it. The exception leaves
    // through the stub's frames without running on past the call.
    throw handoff_reached{};
}
