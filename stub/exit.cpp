// Leaving boot services: the final memory map (published for the kernel),
// the runtime regions' virtual layout, the in-place patch of the kernel's
// device tree, ExitBootServices with its one retry, SetVirtualAddressMap.
#include "exit.h"
#include "cmdline.h"
#include "device_tree.h"
#include "pci.h"
#include "zarvo/string.h"
#include <libfdt.h>

UINT8 exit_boot_services_called;

// Runtime regions keep their offset in a 64 KiB block; a large one starting
// on a 2 MiB boundary keeps that alignment.
static const UINT64 runtime_align_small = 0x10000;
static const UINT64 runtime_align_large = 0x200000;
static const UINT64 runtime_low_bits = 0xffff;

static EFI_MEMORY_DESCRIPTOR *descriptor_at(UINT8 *descriptors, UINT32 offset)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
}

EFI_STATUS alloc_runtime_map_buffer(VOID **buffer, UINT32 *size)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN map_size = 0, map_key, descriptor_size;
    UINT32 descriptor_version;
    if (bs->GetMemoryMap(&map_size, nullptr, &map_key, &descriptor_size, &descriptor_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_size, buffer);
    if (status == EFI_SUCCESS)
        *size = map_size;
    return status;
}

bool build_runtime_virtual_map(UINT8 *descriptors, UINT32 map_size, UINT32 descriptor_size,
                               UINT8 *out, UINT32 out_size, UINT32 *count)
{
    *count = 0;
    UINT64 base = RUNTIME_VIRTUAL_BASE;
    for (UINT32 offset = 0; descriptor_size != 0 && map_size - offset >= descriptor_size;
         offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, offset);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        d->VirtualStart = d->PhysicalStart;
        if (opt_novamap)
            continue;

        UINT64 size = d->NumberOfPages * EFI_PAGE_SIZE;
        UINT64 low = d->PhysicalStart & runtime_low_bits;
        UINT64 align = (size + low >= runtime_align_large &&
                        (d->PhysicalStart & (runtime_align_large - 1)) == 0)
                           ? runtime_align_large
                           : runtime_align_small;
        base = ((base - 1) | (align - 1)) + 1;
        d->VirtualStart = base + low;
        base += size + low;

        // The buffer was sized by an earlier look at the map; a final map
        // with more runtime descriptors must not run past it.
        if (out_size - *count * descriptor_size < descriptor_size)
            return false;
        ZARVO_LIBC(memcpy)(out + *count * descriptor_size, d, descriptor_size);
        *count += 1;
    }
    return true;
}

EFI_STATUS patch_dt_memory_map(memory_map_record *map, leave_firmware_state *state)
{
    state->boot_map = map;
    // Descriptors shorter than the record cannot be walked.
    if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return EFI_LOAD_ERROR;
    if (!build_runtime_virtual_map(map->descriptors, map->map_size, map->descriptor_size,
                                   state->runtime_map, state->runtime_map_size,
                                   &state->runtime_count))
        return EFI_LOAD_ERROR;

    void *tree = state->new_tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;
    UINT8 start[8] = {0, 0, 0, 0};
    store_be32(start + 4, reinterpret_cast<UINT32>(map->descriptors));
    UINT8 size[4], descriptor_size[4], descriptor_version[4];
    store_be32(size, map->map_size);
    store_be32(descriptor_size, map->descriptor_size);
    store_be32(descriptor_version, map->descriptor_version);
    if (fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-start", start, sizeof(start)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-size", size, sizeof(size)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-desc-size", descriptor_size,
                            sizeof(descriptor_size)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-desc-ver", descriptor_version,
                            sizeof(descriptor_version)) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, leave_firmware_state *state,
                               leave_callback callback)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    if (opt_disable_early_pci_dma)
        stop_pci_bridge_dma();

    memory_map_record *map;
    EFI_STATUS status = snapshot_memory_map(&map, 1);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(map, state);
    if (status != EFI_SUCCESS) {
        const EFI_GUID guid = MEMORY_MAP_TABLE_GUID;
        bs->InstallConfigurationTable(&guid, nullptr);
        bs->FreePool(map);
        return status;
    }

    exit_boot_services_called = 1;
    status = bs->ExitBootServices(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was read: read it again into the same
    // record, lay it out again, and try once more.
    map->map_size = map->buffer_size;
    status = bs->GetMemoryMap(&map->map_size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors),
                              &map->map_key, &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, state);
    if (status != EFI_SUCCESS)
        return status;
    return bs->ExitBootServices(image_handle, map->map_key);
}

void apply_runtime_virtual_map(const leave_firmware_state *state)
{
    // The runtime map holds copies of the final map's descriptors, so it is
    // described by the final map's descriptor size and version.
    memory_map_record *map = state->boot_map;
    EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
        state->runtime_count * map->descriptor_size, map->descriptor_size,
        map->descriptor_version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(state->runtime_map));
    if (status == EFI_SUCCESS)
        return;
    // The kernel must not take the laid-out addresses for real ones.
    for (UINT32 offset = 0; map->map_size - offset >= map->descriptor_size;
         offset += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map->descriptors, offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME)
            d->VirtualStart = ~0ull;
    }
}
