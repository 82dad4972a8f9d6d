// Tightening the firmware's page attributes over an image: code read-only
// and executable, data non-executable, through the memory-attribute protocol.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID                                                     \
    {                                                                                          \
        0xf4560cf6, 0x40ec, 0x4b4a, { 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89 }         \
    }

#ifndef EFI_MEMORY_XP
#define EFI_MEMORY_XP 0x4000ull
#endif
#ifndef EFI_MEMORY_RO
#define EFI_MEMORY_RO 0x20000ull
#endif

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                            UINT64 *Attributes);
    EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                            UINT64 Attributes);
    EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                              EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                              UINT64 Attributes);
};

// The first code_size bytes from base become read-only and executable, the
// rest of the size bytes non-executable. Does nothing without the protocol.
void protect_image_regions(UINT32 base, UINT32 size, UINT32 code_size);

} // extern "C"
