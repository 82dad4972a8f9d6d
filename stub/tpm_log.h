// The TPM event-log configuration table, for the kernel to read the
// measurements taken before it, and the TPM protocols the stub drives.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// Event-log formats of GetEventLog.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 1u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 2u // crypto-agile

// 607f766c-7455-42be-930b-e4d76db2720f
#define EFI_TCG2_PROTOCOL_GUID                                                                 \
    {                                                                                          \
        0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f }         \
    }
// 96751a3d-72f4-41a6-a794-ed5d0e67ae6b
#define EFI_CC_MEASUREMENT_PROTOCOL_GUID                                                       \
    {                                                                                          \
        0x96751a3d, 0x72f4, 0x41a6, { 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b }         \
    }
// 1e2ed096-30e2-4254-bd89-863bbef82325
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID                                                       \
    {                                                                                          \
        0x1e2ed096, 0x30e2, 0x4254, { 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25 }         \
    }
// dd4a4648-2de7-4665-964d-21d9ef5fb446
#define EFI_CC_FINAL_EVENTS_TABLE_GUID                                                         \
    {                                                                                          \
        0xdd4a4648, 0x2de7, 0x4665, { 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46 }         \
    }
// b7799cb0-eca2-4943-9667-1fae07b747fa
#define EVENT_LOG_TABLE_GUID                                                                   \
    {                                                                                          \
        0xb7799cb0, 0xeca2, 0x4943, { 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa }         \
    }

struct EFI_TCG2_PROTOCOL;
struct EFI_CC_MEASUREMENT_PROTOCOL;
// The event record that HashLogExtendEvent takes (EFI_TCG2_EVENT; EFI_CC_EVENT
// has the same layout); the stub builds it as bytes (see tpm_measure.cpp).
struct EFI_TCG2_EVENT;

// Only the members the stub calls are typed; the others keep their places.
struct EFI_TCG2_PROTOCOL {
    VOID *GetCapability;
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, UINT32 EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                    EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                    BOOLEAN *EventLogTruncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_TCG2_EVENT *EfiTcgEvent);
    VOID *SubmitCommand;
    VOID *GetActivePcrBanks;
    VOID *SetActivePcrBanks;
    VOID *GetResultOfSetActivePcrBanks;
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
    VOID *GetCapability;
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                    EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                    BOOLEAN *EventLogTruncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_TCG2_EVENT *CcEvent);
    EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex,
                                        UINT32 *MrIndex);
};

// The event-log configuration table that the kernel reads.
struct __attribute__((packed)) event_log_table {
    UINT32 size;                      // log bytes from offset 9
    UINT32 final_events_preboot_size; // bytes of the final-events table so far
    UINT8 version;                    // 1 = TCG 1.2, 2 = crypto-agile
    UINT8 log[];
};

void fetch_tpm_event_log(void);
void publish_event_log_table(UINT32 version, EFI_PHYSICAL_ADDRESS log_location,
                             EFI_PHYSICAL_ADDRESS last_entry, BOOLEAN truncated,
                             const VOID *final_events);
// Bytes of one crypto-agile event, or 0 when it cannot be sized against the
// log's first (Spec ID) event.
UINT32 crypto_agile_event_size(const UINT8 *event, const UINT8 *header);

} // extern "C"

static_assert(sizeof(event_log_table) == 9);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 16);
