// The UEFI application's entry point and the stub's boot sequence.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// The memory-reservation configuration table: an empty record for the
// kernel, written once and never read by the stub.
struct memreserve_record {
    UINT32 size;
    UINT32 count;
    UINT64 next;
};

// 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2
#define MEMRESERVE_TABLE_GUID                                                                  \
    {                                                                                          \
        0x888eb0c6, 0x8ede, 0x4ff5, { 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2 }         \
    }

// eb66918a-7eef-402a-842e-931d21c38ae9; RuntimeServicesSupported at byte 4.
#define RT_PROPERTIES_TABLE_GUID                                                               \
    {                                                                                          \
        0xeb66918a, 0x7eef, 0x402a, { 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9 }         \
    }
#define RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x80u

// The PE/COFF entry point. Returns only on failure.
EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *systab);
EFI_STATUS read_firmware_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, char **cmdline);
// Returns only on failure.
EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *image,
                              UINT32 image_address, const char *cmdline);
// Highest address for the initial RAM disk: 512 MiB above the kernel's
// 4 MiB block, at most the top of the 32-bit space.
UINT32 initrd_hard_limit(UINT32 image_address);

} // extern "C"

static_assert(sizeof(memreserve_record) == 16);
