// The initial RAM disk. Until it is loaded, this behaves as when no Load File
// 2 device offers one and the command line names none: nothing to load.
#include "initrd.h"

EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL *, UINT32, UINT32, VOID **)
{
    return EFI_SUCCESS;
}
