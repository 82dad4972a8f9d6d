// Firmware access shared by the whole stub: configuration tables, memory-map
// snapshots, whole pages below a limit and the raw console write.
#include "firmware.h"
#include "zarvo/string.h"

EFI_SYSTEM_TABLE *system_table;

// The largest size whose page count the 32-bit rounding still gets right.
static const UINT32 max_page_range = 0xfffff000u;

VOID *find_config_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
        if (ZARVO_LIBC(memcmp)(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0)
            return tables[i].VendorTable;
    }
    return nullptr;
}

EFI_STATUS snapshot_memory_map(memory_map_record **out, UINT32 publish)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const EFI_GUID memory_map_table_guid = MEMORY_MAP_TABLE_GUID;

    UINTN map_size = 0, map_key, descriptor_size;
    UINT32 descriptor_version;
    EFI_STATUS status =
        bs->GetMemoryMap(&map_size, nullptr, &map_key, &descriptor_size, &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    UINT32 buffer_size = map_size + MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
    memory_map_record *record;
    status = bs->AllocatePool(publish ? EfiACPIReclaimMemory : EfiLoaderData,
                              sizeof(memory_map_record) + buffer_size,
                              reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS)
        return status;

    // A published record is installed before the read, so that the map
    // already holds its pool block and the new table entry.
    if (publish) {
        status = bs->InstallConfigurationTable(&memory_map_table_guid, record);
        if (status != EFI_SUCCESS) {
            bs->FreePool(record);
            return status;
        }
    }

    record->map_size = buffer_size;
    record->buffer_size = buffer_size;
    status = bs->GetMemoryMap(&record->map_size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->descriptors),
                              &record->map_key, &record->descriptor_size,
                              &record->descriptor_version);
    if (status != EFI_SUCCESS) {
        if (publish)
            bs->InstallConfigurationTable(&memory_map_table_guid, nullptr);
        bs->FreePool(record);
        return status;
    }
    *out = record;
    return EFI_SUCCESS;
}

// Pages for a byte count, rounded up; only for sizes up to max_page_range.
static UINT32 page_count(UINT32 size)
{
    return (size + (EFI_PAGE_SIZE - 1)) / EFI_PAGE_SIZE;
}

EFI_STATUS alloc_pages_below(UINT32 size, UINT32 *out, UINT32 limit)
{
    // Above max_page_range the rounded size wraps to a small page count, and
    // below 0xfff no whole page lies under the limit while the rounding would
    // make it "anywhere": both would hand out something other than what was
    // asked for. 0xffffffff itself is the whole 32-bit space.
    if (size > max_page_range || limit < EFI_PAGE_SIZE - 1)
        return EFI_OUT_OF_RESOURCES;

    EFI_PHYSICAL_ADDRESS address = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_STATUS status = system_table->BootServices->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, page_count(size), &address);
    if (status == EFI_SUCCESS)
        *out = static_cast<UINT32>(address);
    return status;
}

void free_page_range(UINT32 size, UINT32 address)
{
    // A size beyond max_page_range cannot have come from alloc_pages_below;
    // its wrapped page count would free the wrong amount.
    if (size == 0 || size > max_page_range)
        return;
    system_table->BootServices->FreePages(address, page_count(size));
}

void console_write_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
    out->OutputString(out, text);
}
