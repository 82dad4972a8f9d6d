// Files named on the command line. Until the file system is read, this
// answers as when the option does not occur: nothing loaded.
#include "files.h"

EFI_STATUS load_files_from_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, INT32,
                                   UINT32, UINT32, UINT32 *out_address, UINT32 *out_size)
{
    if (out_address == nullptr || out_size == nullptr)
        return EFI_INVALID_PARAMETER;
    *out_address = 0;
    *out_size = 0;
    return EFI_NOT_READY;
}
