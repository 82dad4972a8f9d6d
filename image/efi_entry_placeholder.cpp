// Stands for the EFI stub's entry point until the stub provides it: the PE
// header's AddressOfEntryPoint names uefi_image_entry. Weak, so the stub's
// own definition replaces it; this one only refuses to run.
#include <stdint.h>

extern "C" __attribute__((weak)) uint32_t uefi_image_entry(void *image_handle, void *system_table)
{
    (void)image_handle;
    (void)system_table;
    return 0x80000003; // EFI_UNSUPPORTED
}
