// The device tree the kernel gets on the firmware path, and the last steps
// of the stub: leaving the firmware and the hand-over to the decompressor.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// The new tree's buffer: fixed, a larger source tree is refused.
#define DT_BUFFER_SIZE 0x200000u

// Returns only on failure.
EFI_STATUS build_dt_and_leave_firmware(EFI_HANDLE image_handle,
                                       const EFI_LOADED_IMAGE_PROTOCOL *image,
                                       UINT32 image_address, const char *cmdline);
// The firmware's device-tree table, or null; *size only with a tree.
const void *dt_from_config_table(UINT32 *size);
// Device-tree words are big-endian.
UINT32 load_be32(const void *address);
void store_be32(void *address, UINT32 value);

} // extern "C"
