// TPM measurements: the data hashed into PCR 9 and logged with a tagged
// event, through TCG2, or through the confidential-computing protocol once
// PCR 9 is mapped to one of its measurement registers.
#include "tpm_measure.h"
#include "console.h"
#include "firmware.h"
#include "tpm_log.h"
#include "zarvo/string.h"

// Picks a row by its TPM_EVENT_ number, finds a measurement protocol, builds an event record from
// the row and passes it on with the address and size of the data to measure. The firmware hashes,
// extends and logs in that one call, and the record lives only until it returns. The rows' order
// must match the TPM_EVENT_ numbers.
const tagged_event_row tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Zarvo initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

static void warn_measure_failed(UINT32 index, EFI_STATUS status)
{
    log_message(LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n",
                static_cast<int>(index), status);
}

EFI_STATUS extend_pcr_with_tag_event(UINT32 address, UINT32 size, UINT32 index)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    const tagged_event_row &row = tagged_event_table[index];
    UINT32 record_size = add_saturating(row.data_len, sizeof(tagged_event_record));

    // The interface pointer decides, not the status.
    const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
    // Must start null: a failed lookup that left its pointer untouched would otherwise pass for a
    // found protocol.
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    UINT32 pcr_index = row.pcr_index;
    bs->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<VOID **>(&tcg2));
    if (tcg2 == nullptr) {
        const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
        bs->LocateProtocol(&cc_guid, nullptr, reinterpret_cast<VOID **>(&cc));
        // Having neither protocol is returned without a warning; later failures are logged.
        if (cc == nullptr)
            return EFI_UNSUPPORTED;
        EFI_STATUS status = cc->MapPcrToMrIndex(cc, row.pcr_index, &pcr_index);
        if (status != EFI_SUCCESS) {
            warn_measure_failed(index, status);
            return status;
        }
    }

    tagged_event_record *record;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS) {
        warn_measure_failed(index, status);
        return status;
    }
    // The whole record: 26 fixed bytes and the text, so 26 + 13 = 39 for the initrd. header_size
    // leaves this field out: 4 + 2 + 4 + 4 = 14.
    record->size = record_size;
    record->header_size = TAGGED_EVENT_HEADER_SIZE;
    record->header_version = TAGGED_EVENT_HEADER_VERSION;
    record->pcr_index = pcr_index;
    record->event_type = EV_EVENT_TAG;
    record->tagged_event_id = row.event_id;
    record->tagged_event_data_size = row.data_len;
    ZARVO_LIBC(memcpy)(record->tagged_event_data, row.data, row.data_len);

    EFI_TCG2_EVENT *event = reinterpret_cast<EFI_TCG2_EVENT *>(record);
    if (tcg2 != nullptr)
        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
    else
        status = cc->HashLogExtendEvent(cc, 0, address, size, event);

    // Freed before the status is checked, so both outcomes release it.
    bs->FreePool(record);
    if (status != EFI_SUCCESS)
        warn_measure_failed(index, status);
    return status;
}
