// The initial RAM disk: loaded below a limit and published for the kernel
// as a configuration table.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// out_table, when not null, receives the installed table's record.
EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *image, UINT32 soft_limit,
                                UINT32 hard_limit, VOID **out_table);

} // extern "C"
