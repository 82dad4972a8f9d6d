// Kernel placement: reserve the region the decompressor unpacks the kernel
// into while boot services still run, so that nothing lands there later.
#include "placement.h"
#include "console.h"
#include "firmware.h"
#include "zarvo/boot_layout.h"
#include "zarvo/string.h"
#include "zarvo/unpack.h"

// Attribute bit of a range that may be removed while the system runs.
static const UINT64 memory_hot_pluggable = 0x100000;
// Every address the stub hands on is 32 bits wide.
static const UINT64 four_gib = 0x100000000ull;
// The largest size whose 32-bit page rounding does not wrap.
static const UINT32 max_page_range = 0xfffff000u;

// The part of the reserve below the image address: the 16 KiB the
// hand-over may use below it, and what lies before that in the 2 MiB block.
static const UINT32 reserve_below_image = BOOT_TEXT_OFFSET - KERNEL_RESERVE_OFFSET;
// The allocation is the reserve plus one step of the kernel base alignment.
static const UINT32 alignment_step = KERNEL_ALLOC_SIZE - KERNEL_RESERVE_SIZE;

// How much is kept from the reserve address: 32 MiB, or, for a kernel whose
// image and zero-initialised data reach past that, the smallest multiple of
// 2 MiB that holds them. Nothing checks the reserve's end: the decompressor
// writes as many bytes as the size word gives and the kernel clears its
// zero-initialised data after them, so the reserve itself must hold both.
// 0xffffffff when more than 32 bits would be needed, which no allocation
// can give.
static UINT32 kernel_reserve_size(void)
{
    const UINT64 need = static_cast<UINT64>(reserve_below_image) + payload_kernel_size() +
                        kernel_bss_size();
    if (need <= KERNEL_RESERVE_SIZE)
        return KERNEL_RESERVE_SIZE;
    const UINT64 size = (need + KERNEL_BASE_ALIGN - 1) & ~static_cast<UINT64>(KERNEL_BASE_ALIGN - 1);
    return size > 0xffffffffu ? 0xffffffffu : static_cast<UINT32>(size);
}

EFI_STATUS reserve_kernel_region(UINT32 *image_address, UINT32 *image_size,
                                 UINT32 *reserve_address, UINT32 *reserve_size,
                                 const EFI_LOADED_IMAGE_PROTOCOL *, EFI_HANDLE)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const UINT32 kept = kernel_reserve_size();
    UINT32 base;
    // A size beyond what pages can hold is refused by the search itself.
    EFI_STATUS status =
        alloc_pages_above(add_saturating(kept, alignment_step), EFI_PAGE_SIZE, &base, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // The reserve starts KERNEL_RESERVE_OFFSET into the kernel base's 2 MiB
    // block, so free memory starting that far in still keeps the block.
    UINT32 kernel_base;
    if (base % KERNEL_BASE_ALIGN <= KERNEL_RESERVE_OFFSET) {
        kernel_base = base & ~(KERNEL_BASE_ALIGN - 1);
    } else {
        kernel_base = (base + KERNEL_BASE_ALIGN - 1) & ~(KERNEL_BASE_ALIGN - 1);
        log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                    static_cast<unsigned long>(base), static_cast<unsigned long>(kernel_base));
    }
    UINT32 reserve = kernel_base + KERNEL_RESERVE_OFFSET;
    UINT32 reserve_end = reserve + kept;

    // What lies around the kept region goes back (2 MiB in all); failures
    // leave it taken. An allocation ending at 4 GiB wraps base + its size
    // to 0, and the difference still comes out right.
    if (reserve > base)
        bs->FreePages(base, (reserve - base) / EFI_PAGE_SIZE);
    bs->FreePages(reserve_end, (base + kept + alignment_step - reserve_end) / EFI_PAGE_SIZE);

    *image_address = kernel_base + BOOT_TEXT_OFFSET;
    *image_size = 0;
    *reserve_address = reserve;
    *reserve_size = kept;
    log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                static_cast<unsigned long>(*image_address), static_cast<unsigned long>(reserve));
    return EFI_SUCCESS;
}

// The first free range of the map that holds pages at an aligned address at
// or above lowest; the map record is freed again.
static EFI_STATUS claim_first_fit(const memory_map_record *map, UINT32 pages, UINT32 alignment,
                                  UINT32 *address, UINT32 lowest)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const UINT64 size = static_cast<UINT64>(pages) * EFI_PAGE_SIZE;
    for (UINT32 i = 0; i < map->map_size / map->descriptor_size; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
            map->descriptors + i * map->descriptor_size);
        if (d->Type != EfiConventionalMemory || (d->Attribute & memory_hot_pluggable) ||
            d->NumberOfPages < pages)
            continue;
        UINT64 start = d->PhysicalStart;
        UINT64 end = start + d->NumberOfPages * EFI_PAGE_SIZE;
        // Only the part below 4 GiB can be handed on as a 32-bit address;
        // a truncated higher one would name memory the stub does not own.
        if (end > four_gib)
            end = four_gib;
        UINT64 candidate = start > lowest ? start : lowest;
        candidate = (candidate + alignment - 1) & ~static_cast<UINT64>(alignment - 1);
        if (candidate + size > end)
            continue;
        EFI_PHYSICAL_ADDRESS claimed = candidate;
        if (bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &claimed) == EFI_SUCCESS) {
            *address = static_cast<UINT32>(candidate);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS alloc_pages_above(UINT32 size, UINT32 alignment, UINT32 *address, UINT32 lowest)
{
    // The rounding of a larger size would wrap to a few pages.
    if (size > max_page_range)
        return EFI_OUT_OF_RESOURCES;

    memory_map_record *map;
    EFI_STATUS status = snapshot_memory_map(&map, 0);
    if (status != EFI_SUCCESS)
        return status;

    UINT32 pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    // Descriptors shorter than the record (a size of 0 above all) cannot
    // be walked; such a map is refused.
    if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        status = EFI_LOAD_ERROR;
    else
        status = claim_first_fit(map, pages, alignment, address, lowest);
    system_table->BootServices->FreePool(map);
    return status;
}

EFI_STATUS move_image_to_allocation(UINT32 *image_address, UINT32 image_size,
                                    UINT32 allocation_size, UINT32 preferred_address,
                                    UINT32 alignment, UINT32 lowest)
{
    if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
        image_size > allocation_size || allocation_size > max_page_range)
        return EFI_INVALID_PARAMETER;

    UINT32 pages = (allocation_size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS claimed = preferred_address;
    UINT32 new_address = preferred_address;
    if (system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages,
                                                  &claimed) != EFI_SUCCESS) {
        EFI_STATUS status = alloc_pages_above(allocation_size, alignment, &new_address, lowest);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    ZARVO_LIBC(memcpy)(reinterpret_cast<void *>(new_address),
                       reinterpret_cast<const void *>(*image_address), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}
