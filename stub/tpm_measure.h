// Measurements of data the stub loads into the TPM (PCR 9), with a tagged
// event naming what was measured.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Rows of the tagged-event table.
#define TPM_EVENT_INITRD 0
#define TPM_EVENT_LOAD_OPTIONS 1

// One kind of measured data: where it goes and the event that names it.
struct tagged_event_row {
    UINT32 pcr_index;
    UINT32 event_id;
    UINT32 data_len; // the text's bytes with its NUL
    char data[52];
};

extern const tagged_event_row tagged_event_table[2];

// The event record HashLogExtendEvent takes: the EFI_TCG2_EVENT header with
// a tagged event as its data (the confidential-computing protocol takes the
// same layout, with the measurement register in place of the PCR).
struct __attribute__((packed)) tagged_event_record {
    UINT32 size;
    UINT32 header_size;
    UINT16 header_version;
    UINT32 pcr_index;
    UINT32 event_type;
    UINT32 tagged_event_id;
    UINT32 tagged_event_data_size;
    UINT8 tagged_event_data[];
};

#define TAGGED_EVENT_HEADER_SIZE 14
#define TAGGED_EVENT_HEADER_VERSION 1
#define EV_EVENT_TAG 6

// index: TPM_EVENT_INITRD or TPM_EVENT_LOAD_OPTIONS.
EFI_STATUS extend_pcr_with_tag_event(UINT32 address, UINT32 size, UINT32 index);

} // extern "C"

static_assert(sizeof(tagged_event_record) == 26);
