// The random seed for the kernel: bytes from the firmware's random-number
// protocol, the variable "RandomSeed" (deleted once read) and a seed table
// an earlier boot stage installed, joined into one new table.
#include "random_seed.h"
#include "console.h"
#include "firmware.h"
#include "zarvo/string.h"

static const CHAR16 random_seed_variable[] = {'R', 'a', 'n', 'd', 'o', 'm',
                                               'S', 'e', 'e', 'd', 0};

static void warn_retaining(const random_seed_table *earlier)
{
    if (earlier != nullptr)
        log_message(LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

EFI_STATUS read_random_bytes(UINT32 size, UINT8 *out)
{
    const EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
    EFI_RNG_PROTOCOL *rng;
    EFI_STATUS status = system_table->BootServices->LocateProtocol(
        &rng_guid, nullptr, reinterpret_cast<VOID **>(&rng));
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, out);
}

EFI_STATUS publish_random_seed(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;
    const EFI_GUID seed_record_table_guid = SEED_RECORD_TABLE_GUID;
    const EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
    const EFI_GUID raw_guid = EFI_RNG_ALGORITHM_RAW;

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS locate = bs->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<VOID **>(&rng));
    bool rng_found = locate == EFI_SUCCESS;

    UINTN variable_size = 0;
    rt->GetVariable(random_seed_variable, &seed_record_table_guid, nullptr, &variable_size,
                    nullptr);
    if (!rng_found && variable_size == 0)
        return locate;

    // The room is fixed before any source is read; a source that fails
    // later takes none of it.
    UINT32 capacity = add_saturating(rng_found ? RANDOM_SEED_PROTOCOL_BYTES : 0, variable_size);
    random_seed_table *earlier =
        static_cast<random_seed_table *>(find_config_table(seed_record_table_guid));
    UINT32 earlier_size = 0;
    if (earlier != nullptr && earlier->size <= RANDOM_SEED_EARLIER_MAX) {
        earlier_size = earlier->size;
        capacity = add_saturating(capacity, earlier_size);
    }
    UINT32 allocation = add_saturating(capacity, sizeof(random_seed_table));

    random_seed_table *record;
    EFI_STATUS status =
        bs->AllocatePool(EfiACPIReclaimMemory, allocation, reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(earlier);
        return status;
    }

    // Nothing obtained and no call failed (a found protocol without an
    // interface, a variable that came back empty) is no success either.
    EFI_STATUS failure = EFI_NOT_FOUND;
    UINT32 filled = 0;
    // Only a protocol that was found has its 32 bytes reserved.
    if (rng_found && rng != nullptr) {
        status = rng->GetRNG(rng, &raw_guid, RANDOM_SEED_PROTOCOL_BYTES, record->seed);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, RANDOM_SEED_PROTOCOL_BYTES, record->seed);
        if (status == EFI_SUCCESS)
            filled = RANDOM_SEED_PROTOCOL_BYTES;
        else
            failure = status;
    }

    if (variable_size != 0) {
        // The read may report another size than the probe did; the room
        // reserved (and cleared on failure) stays the probe's.
        UINTN read_size = variable_size;
        status = rt->GetVariable(random_seed_variable, &seed_record_table_guid, nullptr, &read_size,
                                 record->seed + filled);
        if (status == EFI_SUCCESS)
            status = rt->SetVariable(random_seed_variable, &seed_record_table_guid, 0, 0, nullptr);
        if (status == EFI_SUCCESS) {
            filled += read_size;
        } else {
            ZARVO_LIBC(memset)(record->seed + filled, 0, variable_size);
            failure = status;
        }
    }

    // An earlier table alone is not published again.
    if (filled != 0) {
        if (earlier_size != 0) {
            ZARVO_LIBC(memcpy)(record->seed + filled, earlier->seed, earlier_size);
            filled += earlier_size;
        }
        record->size = filled;
        status = bs->InstallConfigurationTable(&seed_record_table_guid, record);
        if (status == EFI_SUCCESS) {
            // The old seed is in the new table now: it must not linger.
            if (earlier_size != 0) {
                ZARVO_LIBC(memset)(earlier->seed, 0, earlier_size);
                bs->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
        failure = status;
    }

    ZARVO_LIBC(memset)(record, 0, allocation);
    bs->FreePool(record);
    log_message(LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(earlier);
    return failure;
}
