// Where the kernel goes on the firmware path: the reserved region it is
// unpacked into, and page allocation at or above a lower bound.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// The region a reserve_kernel_region call holds: 34 MiB are taken, the
// 32 MiB from kernel base + KERNEL_RESERVE_OFFSET are kept. A kernel that
// needs more from its image address on gets more in whole 2 MiB steps.
#define KERNEL_ALLOC_SIZE 0x2200000u
#define KERNEL_RESERVE_SIZE 0x2000000u
#define KERNEL_BASE_ALIGN 0x200000u
#define KERNEL_RESERVE_OFFSET 0x3000u

// Unused: the loaded image and its handle are passed for the record only.
EFI_STATUS reserve_kernel_region(UINT32 *image_address, UINT32 *image_size,
                                 UINT32 *reserve_address, UINT32 *reserve_size,
                                 const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_HANDLE image_handle);
// The first fitting conventional, not hot-pluggable range in map order,
// below 4 GiB. alignment: a power of two; below 0x1000 counts as 0x1000.
EFI_STATUS alloc_pages_above(UINT32 size, UINT32 alignment, UINT32 *address, UINT32 lowest);
EFI_STATUS move_image_to_allocation(UINT32 *image_address, UINT32 image_size,
                                    UINT32 allocation_size, UINT32 preferred_address,
                                    UINT32 alignment, UINT32 lowest);

} // extern "C"
