// The TPM event log: a copy of the firmware's measurement log (from TCG2 or
// the confidential-computing protocol) published as a configuration table
// for the kernel, with the size of the final-events table at that moment.
#include "tpm_log.h"
#include "console.h"
#include "firmware.h"
#include "zarvo/string.h"

static const UINT32 max_u32 = 0xffffffffu;

// Firmware log records carry no alignment promise: read them as bytes.
static UINT16 read_u16(const UINT8 *p)
{
    return static_cast<UINT16>(p[0] | p[1] << 8);
}

static UINT32 read_u32(const UINT8 *p)
{
    return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 |
           static_cast<UINT32>(p[2]) << 16 | static_cast<UINT32>(p[3]) << 24;
}

static UINT64 read_u64(const UINT8 *p)
{
    return read_u32(p) | static_cast<UINT64>(read_u32(p + 4)) << 32;
}

static const UINT8 *as_pointer(EFI_PHYSICAL_ADDRESS address)
{
    return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(address));
}

// The first event of a crypto-agile log is a TCG 1.2 event whose data is
// the Spec ID header listing the digest algorithms and their sizes.
static const UINT32 ev_no_action = 3;
static const char spec_id_signature[16] = "Spec ID Event03";

UINT32 crypto_agile_event_size(const UINT8 *event, const UINT8 *header)
{
    if (read_u32(header) != 0 || read_u32(header + 4) != ev_no_action)
        return 0;
    for (int i = 0; i < 20; i++)
        if (header[8 + i] != 0)
            return 0;
    if (ZARVO_LIBC(memcmp)(header + 32, spec_id_signature, sizeof(spec_id_signature)) != 0)
        return 0;
    UINT32 algorithms = read_u32(header + 56);
    UINT32 count = read_u32(event + 8);
    if (algorithms == 0 || count != algorithms)
        return 0;

    // Counted in 64 bits: an event whose size does not fit in 32 bits cannot
    // be sized, rather than wrapping to a small, wrong one.
    UINT64 offset = 12;
    for (UINT32 d = 0; d < count; d++) {
        UINT16 id = read_u16(event + offset);
        offset += 2;
        UINT32 a = 0;
        while (a < algorithms && read_u16(header + 60 + 4 * a) != id)
            a++;
        if (a == algorithms)
            return 0;
        offset += read_u16(header + 60 + 4 * a + 2);
        if (offset > max_u32)
            return 0;
    }
    UINT32 event_size = read_u32(event + offset);
    if (read_u32(event + 4) == 0 && event_size == 0)
        return 0;
    offset += 4 + static_cast<UINT64>(event_size);
    return offset > max_u32 ? 0 : static_cast<UINT32>(offset);
}

// What the final-events table holds now, up to its first event that cannot
// be sized.
static UINT32 final_events_size(const UINT8 *final_events, const UINT8 *header)
{
    if (final_events == nullptr || read_u64(final_events + 8) == 0)
        return 0;
    INT32 events = static_cast<INT32>(static_cast<UINT32>(read_u64(final_events + 8)));
    UINT32 total = 0;
    for (INT32 i = 0; i < events; i++) {
        UINT32 size = crypto_agile_event_size(final_events + 16 + total, header);
        // A total past 32 bits would send the walk elsewhere: stop there too.
        if (size == 0 || size > max_u32 - total)
            break;
        total += size;
    }
    return total;
}

void publish_event_log_table(UINT32 version, EFI_PHYSICAL_ADDRESS log_location,
                             EFI_PHYSICAL_ADDRESS last_entry, BOOLEAN,
                             const VOID *final_events)
{
    const UINT8 *log = as_pointer(log_location);
    const UINT8 *last = as_pointer(last_entry);
    UINT32 distance = static_cast<UINT32>(last_entry) - static_cast<UINT32>(log_location);

    // The sums saturate so that an absurd size fails the allocation below
    // instead of wrapping to a small one.
    UINT32 size = 0; // no last entry: an empty log
    if (last_entry != 0 && version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        size = add_saturating(add_saturating(distance, 32), read_u32(last + 28));
    else if (last_entry != 0)
        size = add_saturating(distance, crypto_agile_event_size(last, log));

    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINT32 allocation = add_saturating(size, 12);
    event_log_table *record;
    if (bs->AllocatePool(EfiACPIReclaimMemory, allocation, reinterpret_cast<VOID **>(&record)) !=
        EFI_SUCCESS) {
        log_message(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    UINT32 preboot = final_events_size(static_cast<const UINT8 *>(final_events), log);

    // Cleared first, so the bytes behind the log are 0.
    ZARVO_LIBC(memset)(record, 0, allocation);
    record->size = size;
    record->final_events_preboot_size = preboot;
    record->version = static_cast<UINT8>(version);
    ZARVO_LIBC(memcpy)(record->log, log, size);

    const EFI_GUID event_log_table_guid = EVENT_LOG_TABLE_GUID;
    if (bs->InstallConfigurationTable(&event_log_table_guid, record) != EFI_SUCCESS)
        bs->FreePool(record);
}

void fetch_tpm_event_log(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_PHYSICAL_ADDRESS location = 0, last_entry = 0;
    BOOLEAN truncated = 0;
    const VOID *final_events = nullptr;
    UINT32 version;

    const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (bs->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<VOID **>(&tcg2)) ==
        EFI_SUCCESS) {
        EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                              &last_entry, &truncated);
        if (status == EFI_SUCCESS && location != 0) {
            final_events = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
            version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        } else {
            // A TPM 1.2 style log: it has no final-events table.
            if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location,
                                  &last_entry, &truncated) != EFI_SUCCESS)
                return;
            version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (bs->LocateProtocol(&cc_guid, nullptr, reinterpret_cast<VOID **>(&cc)) != EFI_SUCCESS)
            return;
        EFI_STATUS status = cc->GetEventLog(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                            &last_entry, &truncated);
        final_events = find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
        if (status != EFI_SUCCESS)
            return;
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    }
    if (location == 0)
        return;
    publish_event_log_table(version, location, last_entry, truncated, final_events);
}
