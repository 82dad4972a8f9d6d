// The kernel command line from the firmware's load options, and the stub's
// own options read from it.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Option flags, set by parse_boot_options (opt_novamap also by the boot
// sequence when the firmware cannot set a virtual map).
extern UINT8 opt_nokaslr;
extern UINT8 opt_efi_flag0;
extern UINT8 opt_noinitrd;
extern UINT8 opt_nochunk;
extern UINT8 opt_novamap;
extern UINT8 opt_disable_early_pci_dma;

// The longest command line in bytes, without its NUL.
#define CMDLINE_MAX_BYTES 1023

// A NUL-terminated UTF-8 line in loader-data pool memory, or null when it
// cannot be allocated; *size (written only with a line) counts the NUL.
char *load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image, UINT32 *size);
EFI_STATUS parse_boot_options(const char *line);
void adjust_load_options_hook(const CHAR16 **options, UINT32 *size);
UINT8 query_option_byte_clear(void);

} // extern "C"
