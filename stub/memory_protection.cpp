// Image memory protection over the memory-attribute protocol. Nothing done
// before a failing step is undone, and no failure reaches the caller.
#include "memory_protection.h"
#include "console.h"
#include "firmware.h"

void protect_image_regions(UINT32 base, UINT32 size, UINT32 code_size)
{
    const EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory;
    if (system_table->BootServices->LocateProtocol(&guid, nullptr,
                                                   reinterpret_cast<VOID **>(&memory)) !=
        EFI_SUCCESS)
        return;

    // A code part longer than the region would make the data length wrap to
    // nearly 4 GiB and change pages far beyond the image.
    if (code_size > size)
        code_size = size;

    UINT64 attributes;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARN "WARNING: Failed to retrieve memory attributes for image region: "
                             "0x%lx\n",
                    status);
        return;
    }
    if (memory->SetMemoryAttributes(memory, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        log_message(LOG_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        // The whole region was non-executable: only the code changes.
        if (memory->ClearMemoryAttributes(memory, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            log_message(LOG_WARN "WARNING: Failed to remap code region executable\n");
    } else if (memory->SetMemoryAttributes(memory, static_cast<UINT32>(base + code_size),
                                           size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
        log_message(LOG_WARN "WARNING: Failed to remap data region non-executable\n");
    }
}
