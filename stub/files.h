// Files named on the command line ("dtb=", "initrd="), loaded into one
// buffer of pages below a limit.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// option: UTF-16 text with its "=", option_size its bytes (no terminator).
EFI_STATUS load_files_from_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                   INT32 option_size, UINT32 soft_limit, UINT32 hard_limit,
                                   UINT32 *out_address, UINT32 *out_size);

} // extern "C"
