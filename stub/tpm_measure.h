// Measurements of data the stub loads into the TPM (PCR 9), with a tagged
// event naming what was measured.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Rows of the tagged-event table.
#define TPM_EVENT_INITRD 0
#define TPM_EVENT_LOAD_OPTIONS 1

EFI_STATUS extend_pcr_with_tag_event(UINT32 address, UINT32 size, UINT32 index);

} // extern "C"
