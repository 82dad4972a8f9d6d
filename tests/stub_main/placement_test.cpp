// Kernel placement: the 2 MiB aligned kernel base inside a 34 MiB claim,
// the first-fit page search and the image move.
#include <cstring>
#include <vector>

#include "stub/placement.h"
#include "stub_main_fixture.h"

namespace {

// Checks reserve_kernel_region, alloc_pages_above and move_image_to_allocation against a scripted
// memory map, by their results and by the page requests and frees the fake firmware recorded. Free
// memory mostly starts at or near B, so expected addresses are written as offsets from it. The
// table-driven tests restart the firmware for each case, since a case reads the records from their
// first entry. Pages still held at the end of a successful case are passed to fake_keep_pages
// before fake_firmware_finish.
const uint64_t B = 0x40000000;

class PlacementTest : public StubMainTest {};

// The frees are compared in order, so the pages given back below the reserve come before those
// above it.
struct reserve_case {
    const char *name;
    uint64_t free_start;
    UINT32 kernel_base;
    std::vector<fake_page_free> frees;
    const char *info; // the information line, or null
};

TEST_F(PlacementTest, KernelBaseFollowsWhereFreeMemoryStarts)
{
    // The claim is 34 MiB, 0x2200 pages, of which 0x2000 stay. From B the reserve starts at B +
    // 0x3000, so 3 pages go back below it and 509 above: 3 + 0x2000 + 509 = 0x2200. A start at B +
    // 0x3000 leaves nothing to free below. One page later the base moves up to B + 0x200000 and
    // the reserve to B + 0x203000, which gives 511 pages below and 1 above.
    const reserve_case cases[] = {
        {"on a 2 MiB boundary", B, B, {{B, 3}, {B + 0x2003000, 509}}, nullptr},
        {"at the slack", B + 0x3000, B, {{B + 0x2003000, 512}}, nullptr},
        {"past the slack", B + 0x4000, B + 0x200000, {{B + 0x4000, 511}, {B + 0x2203000, 1}},
         "EFI stub: Free memory starts at 0x40004000, setting kernel_base to 0x40200000\r\n"},
    };
    for (const reserve_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh firmware empties the console and the lists of frees and page blocks, which the
        // checks below read as if this case were the only one.
        fake_firmware_start();
        fake_ext_install();
        fake_map_set({descriptor(EfiConventionalMemory, c.free_start, 0x10000)});

        // image_size starts at 1 so that the 0 expected below proves it was written.
        UINT32 image = 0, image_size = 1, reserve = 0, reserve_size = 0;
        ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size, nullptr,
                                        nullptr),
                  EFI_SUCCESS);
        // The image address lies 0x8000 above the kernel base and the reserve 0x3000 above it, so
        // the reserve begins 0x5000 bytes below the image.
        EXPECT_EQ(image, c.kernel_base + 0x8000);
        EXPECT_EQ(image_size, 0u);
        EXPECT_EQ(reserve, c.kernel_base + 0x3000);
        EXPECT_EQ(reserve_size, 0x2000000u);
        ASSERT_EQ(fake_page_frees.size(), c.frees.size());
        for (size_t i = 0; i < c.frees.size(); i++) {
            EXPECT_EQ(fake_page_frees[i].address, c.frees[i].address) << i;
            EXPECT_EQ(fake_page_frees[i].pages, c.frees[i].pages) << i;
        }
        EXPECT_EQ(fake_console_utf8(), c.info ? c.info : "");
        // Exactly the reserved 32 MiB are still held.
        ASSERT_EQ(fake_live_page_blocks(), 1u);
        EXPECT_EQ(fake_fw().pages.begin()->first, reserve);
        EXPECT_EQ(fake_fw().pages.begin()->second.pages, 0x2000u);
        fake_keep_pages(reserve);
        fake_firmware_finish();
    }
    // The last case ended with fake_firmware_finish; this leaves a started firmware behind, as the
    // test found it on entry.
    fake_firmware_start();
}

TEST_F(PlacementTest, DebugLineOnlyWithEfiDebug)
{
    fake_map_set({descriptor(EfiConventionalMemory, B, 0x10000)});
    // The first case of the test above uses the same map and expects an empty console, so the line
    // below appears only because of this threshold.
    log_threshold = LOG_THRESHOLD_DEBUG;
    UINT32 image, image_size, reserve, reserve_size;
    ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size, nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(fake_console_utf8(),
              "EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\r\n");
    fake_keep_pages(reserve);
}

TEST_F(PlacementTest, NoRoomForTheKernel)
{
    // The range must hold the whole 34 MiB claim, not just the part that is kept.
    fake_map_set({descriptor(EfiConventionalMemory, B, 0x1000)}); // 16 MiB
    UINT32 image = 7, image_size = 7, reserve = 7, reserve_size = 7;
    EXPECT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size, nullptr, nullptr),
              EFI_NOT_FOUND);
    EXPECT_EQ(fake_console_utf8(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    // All four outputs still hold their 7, and 4 * 7 = 28: a failed call leaves them alone.
    EXPECT_EQ(image + image_size + reserve + reserve_size, 28u);
}

// size and bss count together against the space above the image address. On failure kept is 0 and
// is not looked at.
struct kernel_size_case {
    const char *name;
    uint32_t size, bss;  // what the image records of its kernel
    uint64_t free_pages; // one free range from B
    EFI_STATUS status;
    UINT32 kept;         // kept from B + 0x3000 on success
};

TEST_F(PlacementTest, ReserveHoldsTheKernelAndItsZeroInitialisedData)
{
    // What the 32 MiB hold from the image address, B + 0x8000, on.
    const uint32_t room = 0x2000000 - 0x5000;
    const uint32_t mib = 0x100000;
    // The kept size grows from 32 MiB in 2 MiB steps. One byte over the room gives 34 MiB, and
    // room + 2 MiB still fits in those 34 MiB exactly. For 124 MiB, adding 0x2000 of
    // zero-initialised data and the 0x5000 below the image passes 124 MiB, so 126 MiB are kept and
    // 128 MiB claimed. That is 0x8000 pages: a range of that length is enough and one of 0x7fff is
    // not.
    const kernel_size_case cases[] = {
        {"fills the 32 MiB exactly", room - 0x2000, 0x2000, 0x10000, EFI_SUCCESS, 0x2000000},
        {"one byte more", room - 0x2000 + 1, 0x2000, 0x10000, EFI_SUCCESS, 0x2200000},
        {"the zero-initialised data tips it over", mib, room - mib + 1, 0x10000, EFI_SUCCESS,
         0x2200000},
        {"exactly one 2 MiB step more", room + 2 * mib, 0, 0x10000, EFI_SUCCESS, 0x2200000},
        {"124 MiB", 124 * mib, 0x2000, 0x10000, EFI_SUCCESS, 126 * mib},
        {"a range exactly as large as the allocation", 124 * mib, 0x2000, 128 * mib / 0x1000,
         EFI_SUCCESS, 126 * mib},
        {"no range holds it", 124 * mib, 0x2000, 0x7fff, EFI_NOT_FOUND, 0},
        {"more than 32-bit sizes", 0xffffffffu, 0xffffffffu, 0x10000, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const kernel_size_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_start();
        fake_ext_install();
        fake_kernel_size = c.size;
        fake_kernel_bss = c.bss;
        fake_map_set({descriptor(EfiConventionalMemory, B, c.free_pages)});

        UINT32 image = 7, image_size = 7, reserve = 7, reserve_size = 7;
        ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size, nullptr,
                                        nullptr),
                  c.status);
        if (c.status != EFI_SUCCESS) {
            // Both failures, no range found and sizes too large to add up, print the same line;
            // only the status tells them apart.
            EXPECT_EQ(fake_console_utf8(),
                      "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
            EXPECT_EQ(image + image_size + reserve + reserve_size, 28u);
            EXPECT_EQ(fake_live_page_blocks(), 0u);
            fake_firmware_finish();
            continue;
        }
        // One claim of the kept size plus one 2 MiB step; the step goes back.
        ASSERT_EQ(fake_fw().page_requests.size(), 1u);
        // The extra 2 MiB leave space to align the base wherever the claim starts. Keeping
        // 0x2200000 bytes, for example, means asking for 0x2400 pages.
        EXPECT_EQ(fake_fw().page_requests[0].pages, (c.kept + 0x200000u) / 0x1000);
        EXPECT_EQ(image, B + 0x8000);
        EXPECT_EQ(reserve, B + 0x3000);
        EXPECT_EQ(reserve_size, c.kept);
        ASSERT_EQ(fake_page_frees.size(), 2u);
        EXPECT_EQ(fake_page_frees[0].address, B);
        // The range starts on a 2 MiB boundary in each case, so the spare step always splits into
        // 3 pages below the reserve and 509 above, 512 in all.
        EXPECT_EQ(fake_page_frees[0].pages, 3u);
        EXPECT_EQ(fake_page_frees[1].address, B + 0x3000 + c.kept);
        EXPECT_EQ(fake_page_frees[1].pages, 509u);
        EXPECT_EQ(fake_console_utf8(), "");
        // Held: the 16 KiB below the image address up to the end of the
        // kernel's zero-initialised data, and nothing more than the kept size.
        ASSERT_EQ(fake_live_page_blocks(), 1u);
        EXPECT_EQ(fake_fw().pages.begin()->first, reserve);
        EXPECT_EQ(fake_fw().pages.begin()->second.pages, c.kept / 0x1000);
        EXPECT_LE(reserve, image - 0x4000);
        // The sum is taken in 64 bits so that it cannot wrap and pass by accident.
        EXPECT_LE(uint64_t(image) + c.size + c.bss, uint64_t(reserve) + reserve_size);
        fake_keep_pages(reserve);
        fake_firmware_finish();
    }
    fake_firmware_start();
}

// An empty request list means the firmware was not asked for pages at all; a list of one also
// proves that no other range was tried first.
struct fit_case {
    const char *name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    UINT32 size, alignment, lowest;
    EFI_STATUS status;
    std::vector<uint64_t> requests; // AllocateAddress requests, in order
};

TEST_F(PlacementTest, FirstFitInMapOrder)
{
    // EFI_MEMORY_WB is the default of descriptor(), so the hot-pluggable bit is the only attribute
    // in which this range differs from the others.
    const uint64_t hot = 0x100000 | EFI_MEMORY_WB;
    // Where a case is less plain: the 16 pages from 0x40001000 end at 0x40011000, so after
    // aligning to 0x40010000 only one page is left. The lowest address 0x40011000 rounds up to
    // 0x40020000. A size of 0x1001 takes two pages, so the one-page range is passed over. The
    // range at 0xfff00000 is 2 MiB long but has only 1 MiB below 4 GiB, too little for 0x200000
    // bytes. An alignment of 0 is accepted too.
    const fit_case cases[] = {
        {"unsorted map: first listed wins",
         {descriptor(EfiConventionalMemory, 0x50000000, 16),
          descriptor(EfiConventionalMemory, 0x48000000, 16)},
         0x10000, 0x1000, 0, EFI_SUCCESS, {0x50000000}},
        {"other types and short ranges skipped",
         {descriptor(EfiLoaderCode, 0x41000000, 64), descriptor(EfiConventionalMemory, 0x42000000, 8),
          descriptor(EfiConventionalMemory, 0x43000000, 16)},
         0x10000, 0, 0, EFI_SUCCESS, {0x43000000}},
        {"hot-pluggable skipped even when lowest",
         {descriptor(EfiConventionalMemory, 0x41000000, 64, hot),
          descriptor(EfiConventionalMemory, 0x48000000, 64)},
         0x10000, 0x1000, 0, EFI_SUCCESS, {0x48000000}},
        {"unaligned start leaves no room",
         {descriptor(EfiConventionalMemory, 0x40001000, 16),
          descriptor(EfiConventionalMemory, 0x48000000, 16)},
         0x10000, 0x10000, 0, EFI_SUCCESS, {0x48000000}},
        {"lowest address inside a range, rounded to the alignment",
         {descriptor(EfiConventionalMemory, 0x40000000, 256)},
         0x1001, 0x10000, 0x40011000, EFI_SUCCESS, {0x40020000}},
        {"size rounded up to pages",
         {descriptor(EfiConventionalMemory, 0x40000000, 1),
          descriptor(EfiConventionalMemory, 0x44000000, 2)},
         0x1001, 0, 0, EFI_SUCCESS, {0x44000000}},
        {"ranges above 4 GiB never handed out",
         {descriptor(EfiConventionalMemory, 0x100000000ull, 0x10000),
          descriptor(EfiConventionalMemory, 0x140000000ull, 0x10000),
          descriptor(EfiConventionalMemory, 0x46000000, 16)},
         0x10000, 0x1000, 0, EFI_SUCCESS, {0x46000000}},
        {"a range reaching past 4 GiB only for its part below",
         {descriptor(EfiConventionalMemory, 0xfff00000ull, 0x200),
          descriptor(EfiConventionalMemory, 0x46000000, 0x200)},
         0x200000, 0x1000, 0, EFI_SUCCESS, {0x46000000}},
        {"nothing fits",
         {descriptor(EfiConventionalMemory, 0x40000000, 15)},
         0x10000, 0x1000, 0, EFI_NOT_FOUND, {}},
    };
    for (const fit_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_start();
        fake_ext_install();
        fake_map_set(c.map);
        // A value no case expects, so the failing case can show that the output was not written.
        UINT32 address = 0xdeadbeef;
        EXPECT_EQ(alloc_pages_above(c.size, c.alignment, &address, c.lowest), c.status);
        std::vector<uint64_t> requests;
        for (const fake_page_request &r : fake_fw().page_requests) {
            EXPECT_EQ(r.type, AllocateAddress);
            EXPECT_EQ(r.memory_type, EfiLoaderData);
            // The same rounding the search must do: 0x1001 + 0xfff = 0x2000, which is 2 pages.
            EXPECT_EQ(r.pages, (c.size + 0xfffu) / 0x1000);
            requests.push_back(r.address);
        }
        EXPECT_EQ(requests, c.requests);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(address, c.requests.back());
            fake_keep_pages(address);
        } else {
            EXPECT_EQ(address, 0xdeadbeefu);
        }
        // The map record went back to the pool.
        EXPECT_EQ(fake_live_pool_blocks(), 0u);
        fake_firmware_finish();
    }
    fake_firmware_start();
}

TEST_F(PlacementTest, PartOfARangeBelow4GiBIsUsed)
{
    // The 1 MiB below 4 GiB fits. Whether the host can map it there or
    // not, the request shows the candidate.
    fake_map_set({descriptor(EfiConventionalMemory, 0xfff00000ull, 0x200)});
    UINT32 address = 0;
    EFI_STATUS status = alloc_pages_above(0x100000, 0x1000, &address, 0);
    ASSERT_EQ(fake_fw().page_requests.size(), 1u);
    EXPECT_EQ(fake_fw().page_requests[0].address, 0xfff00000ull);
    if (status == EFI_SUCCESS) {
        EXPECT_EQ(address, 0xfff00000u);
        fake_keep_pages(address);
    } else {
        // A refusal by the firmware comes back as EFI_NOT_FOUND, the rule the next test pins down.
        EXPECT_EQ(status, EFI_NOT_FOUND);
    }
}

TEST_F(PlacementTest, RefusedAllocationIsNotFound)
{
    fake_map_set({descriptor(EfiConventionalMemory, 0x40000000, 16)});
    // The firmware's own status does not reach the caller: with the only range refused, the answer
    // is the same as when nothing fits.
    fake_fail(FAKE_ALLOCATE_PAGES, 1, EFI_OUT_OF_RESOURCES);
    UINT32 address;
    EXPECT_EQ(alloc_pages_above(0x10000, 0x1000, &address, 0), EFI_NOT_FOUND);
}

// A firmware that reports 96 bytes of map with a bad descriptor size.
UINTN reported_descriptor_size;
// Answers like a real GetMemoryMap: a null or short buffer gets EFI_BUFFER_TOO_SMALL and the size
// needed, the next call gets the data. The descriptor size is set on both answers, so the caller
// sees the bad value whichever one it reads it from.
EFI_STATUS EFIAPI bad_stride_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version)
{
    *descriptor_size = reported_descriptor_size;
    *version = 1;
    if (map == nullptr || *size < 96) {
        *size = 96;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(map, 0, 96);
    *size = 96;
    *key = 1;
    return EFI_SUCCESS;
}

TEST_F(PlacementTest, UnusableMapsAreRefused)
{
    // A descriptor size of 0 would divide by zero; one shorter than the
    // descriptor record would read past each descriptor.
    fake_fw().boot.GetMemoryMap = bad_stride_map;
    // 24 divides the 96 bytes evenly, so a check for a remainder alone would let it through; the
    // size itself has to be compared with the record.
    for (UINTN size : {0u, 24u}) {
        SCOPED_TRACE(size);
        reported_descriptor_size = size;
        UINT32 address = 0xdeadbeef;
        EXPECT_EQ(alloc_pages_above(0x10000, 0x1000, &address, 0), EFI_LOAD_ERROR);
        EXPECT_EQ(address, 0xdeadbeefu);
        EXPECT_EQ(fake_calls(FAKE_ALLOCATE_PAGES), 0u);
        // The map buffer must be freed on this path too, although its content is refused.
        EXPECT_EQ(fake_live_pool_blocks(), 0u);
    }
}

TEST_F(PlacementTest, MapNotReadIsItsStatus)
{
    // The first pool allocation is the one for the map. Unlike a refused page request, its status
    // is passed on unchanged.
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    UINT32 address;
    EXPECT_EQ(alloc_pages_above(0x10000, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
}

TEST_F(PlacementTest, SizesThatWouldWrapAreRefused)
{
    UINT32 address;
    // Rounding up to pages adds 0xfff: 0xfffff001 + 0xfff is 0x100000000, which is 0 in 32 bits
    // and would ask for no pages. The check comes before the map is read, as the count below
    // shows.
    EXPECT_EQ(alloc_pages_above(0xfffff001u, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_calls(FAKE_GET_MEMORY_MAP), 0u);
}

TEST_F(PlacementTest, MoveImageArguments)
{
    UINT32 image = 0x1000;
    struct {
        UINT32 *image;
        // A null image, an empty image, an empty allocation, and an image one byte larger than its
        // allocation. Equal sizes are valid and are used in the next test.
        UINT32 size, allocation;
    } bad[] = {{nullptr, 16, 32}, {&image, 0, 32}, {&image, 16, 0}, {&image, 33, 32}};
    for (auto &c : bad)
        EXPECT_EQ(move_image_to_allocation(c.image, c.size, c.allocation, 0x44000000, 0, 0),
                  EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_PAGES), 0u);
    EXPECT_EQ(image, 0x1000u);
}

TEST_F(PlacementTest, MoveImageCopiesToPreferredOrFirstFit)
{
    fake_map_set({descriptor(EfiConventionalMemory, 0x48000000, 16)});
    std::vector<uint8_t> source(0x3000);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy that is
    // off by a few bytes does not compare equal.
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<uint8_t>(i * 7);

    // Preferred address free; an image as large as the allocation.
    UINT32 image = reinterpret_cast<UINT32>(source.data());
    // The map lists only 0x48000000, so success here shows that the preferred address is requested
    // directly and not looked up in the map.
    ASSERT_EQ(move_image_to_allocation(&image, 0x3000, 0x3000, 0x44000000, 0, 0), EFI_SUCCESS);
    EXPECT_EQ(image, 0x44000000u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(image), source.data(), 0x3000), 0);
    // The block stays held, and the next step relies on that: it needs 0x44000000 to be taken.
    fake_keep_pages(image);

    // Preferred address taken: the first fit at or above the lowest one.
    image = reinterpret_cast<UINT32>(source.data());
    ASSERT_EQ(move_image_to_allocation(&image, 0x2000, 0x3000, 0x44000000, 0x1000, 0x48000000),
              EFI_SUCCESS);
    EXPECT_EQ(image, 0x48000000u);
    // Only the 0x2000 bytes of the image are compared; the rest of the 0x3000 byte allocation is
    // left open.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(image), source.data(), 0x2000), 0);
    fake_keep_pages(image);

    // Nowhere: the error line and the search's status.
    image = reinterpret_cast<UINT32>(source.data());
    // Both blocks from the steps above are still held, so neither the preferred address nor the
    // search can succeed. The image address must then still point to the source.
    EXPECT_EQ(move_image_to_allocation(&image, 0x2000, 0x3000, 0x44000000, 0x1000, 0x48000000),
              EFI_NOT_FOUND);
    EXPECT_EQ(image, reinterpret_cast<UINT32>(source.data()));
    EXPECT_EQ(fake_console_utf8(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

} // namespace
