// The fake TPM and random-number protocols and the recording wrappers.
#include "fake_tpm_rng.h"

#include <cstring>

#include "../stub/fake_firmware.h"
#include "stub/firmware.h"

// Supplies scripted TPM, confidential-computing measurement and random-number protocols, and wraps
// four firmware services to record or bend their answers. Each protocol callback casts its self
// pointer to the enclosing fake record, notes the call there and then answers from the same
// record. The wrappers write to the globals below and pass calls on to the services saved by
// fake_tpm_rng_install. A test starts the firmware, installs the wrappers, initialises a protocol
// record, adjusts its answers and registers it.
std::vector<fake_pool_request> fake_pool_requests;
std::vector<size_t> fake_console_at_free;
std::vector<std::vector<uint8_t>> fake_freed_contents;
EFI_GUID fake_locate_error_guid;
void *fake_locate_error_interface;
std::function<void(unsigned call)> fake_after_get_variable;

namespace {

// 64 MiB. Larger requests are refused here, before the fake's allocator sees them.
const UINTN largest_pool = 64u << 20;

// The services as they were before the wrappers went in; they are valid only after
// fake_tpm_rng_install.
decltype(EFI_BOOT_SERVICES::AllocatePool) original_allocate_pool;
decltype(EFI_BOOT_SERVICES::FreePool) original_free_pool;
decltype(EFI_BOOT_SERVICES::LocateProtocol) original_locate_protocol;
decltype(EFI_RUNTIME_SERVICES::GetVariable) original_get_variable;

// Copies the event while the call is running, since its owner may free it right afterwards. The
// length comes from the first four bytes of the record, so event must not be null. If the record
// claims 100 bytes but its pool block holds 40, only 40 are copied, and a test sees the short
// record instead of a read past the block.
fake_hash_call hash_call(UINT64 flags, EFI_PHYSICAL_ADDRESS address, UINT64 length,
                         const EFI_TCG2_EVENT *event)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(event);
    UINT32 size;
    std::memcpy(&size, bytes, 4);
    bool in_pool = fake_pool_info(event) != nullptr;
    // Only as much as the pool block holds: the record must fit it.
    if (in_pool && fake_pool_info(event)->size < size)
        size = fake_pool_info(event)->size;
    return {flags, address, length, std::vector<uint8_t>(bytes, bytes + size), in_pool};
}

// Any format other than TCG 1.2 gets the second answer, unknown ones included.
const fake_event_log_answer &answer(const fake_event_log_answer &one,
                                    const fake_event_log_answer &two, UINT32 format)
{
    return format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? one : two;
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, UINT32 format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                     BOOLEAN *truncated)
{
    fake_tcg2 &t = *reinterpret_cast<fake_tcg2 *>(self);
    t.formats.push_back(format);
    const fake_event_log_answer &a = answer(t.format1, t.format2, format);
    // On an error the three outputs stay untouched, so a caller that ignores the status works with
    // its own old values.
    if (a.status != EFI_SUCCESS)
        return a.status;
    *location = a.location;
    *last = a.last_entry;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                            UINT64 length, EFI_TCG2_EVENT *event)
{
    fake_tcg2 &t = *reinterpret_cast<fake_tcg2 *>(self);
    t.hashes.push_back(hash_call(flags, address, length, event));
    return t.hash_status;
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 format,
                                   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                   BOOLEAN *truncated)
{
    fake_cc &c = *reinterpret_cast<fake_cc *>(self);
    c.formats.push_back(format);
    // Only the TCG 2 format exists here. Other requests are refused, but they have already been
    // recorded, so a test can still see them.
    if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return EFI_INVALID_PARAMETER;
    if (c.format2.status != EFI_SUCCESS)
        return c.format2.status;
    *location = c.format2.location;
    *last = c.format2.last_entry;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_hash(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                          EFI_PHYSICAL_ADDRESS address, UINT64 length, EFI_TCG2_EVENT *event)
{
    fake_cc &c = *reinterpret_cast<fake_cc *>(self);
    c.hashes.push_back(hash_call(flags, address, length, event));
    return c.hash_status;
}

EFI_STATUS EFIAPI cc_map(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr, UINT32 *mr)
{
    fake_cc &c = *reinterpret_cast<fake_cc *>(self);
    // Recorded before the status is looked at, so a failing mapping still shows which PCR was
    // asked for.
    c.mapped.push_back(pcr);
    if (c.map_status != EFI_SUCCESS)
        return c.map_status;
    *mr = c.mr_index;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length,
                              UINT8 *out)
{
    fake_rng &r = *reinterpret_cast<fake_rng *>(self);
    const EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
    // A null algorithm means the firmware's default. It is tested first because the comparison
    // dereferences the pointer.
    bool is_raw = algorithm && fake_same_guid(*algorithm, raw);
    // A request for 32 raw bytes is recorded as "raw:32", whether or not it succeeds.
    r.calls.push_back(std::string(algorithm == nullptr ? "default" : is_raw ? "raw" : "other") +
                      ":" + std::to_string(length));
    EFI_STATUS status = algorithm == nullptr ? r.default_status
                        : is_raw             ? r.raw_status
                                             : EFI_UNSUPPORTED;
    // The buffer is filled only on success; after an error it keeps what the caller had in it.
    if (status == EFI_SUCCESS)
        for (UINTN i = 0; i < length; i++)
            out[i] = fake_rng_byte(is_raw, i);
    return status;
}

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_GUID *)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    // Recorded before the limit applies, so a test can check the size of a request that was
    // refused.
    fake_pool_requests.push_back({type, size});
    if (size > largest_pool)
        return EFI_OUT_OF_RESOURCES;
    return original_allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI recording_free_pool(VOID *buffer)
{
    // The console length shows which messages were printed before this free. This list and
    // fake_freed_contents grow together, so the same index in both means the same free.
    fake_console_at_free.push_back(fake_fw().console.size());
    const fake_pool_block *block = fake_pool_info(buffer);
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    // The bytes must be copied before the block is released. A buffer that is not a known pool
    // block gives an empty entry, because its length is unknown.
    fake_freed_contents.emplace_back(bytes, bytes + (block ? block->size : 0));
    return original_free_pool(buffer);
}

EFI_STATUS EFIAPI scripted_locate_protocol(const EFI_GUID *guid, VOID *registration,
                                           VOID **interface)
{
    // Sets the interface and still fails, so a caller that tests the pointer and not the status is
    // caught using it. A null fake_locate_error_interface turns this off, whatever the GUID holds.
    if (fake_locate_error_interface && guid && fake_same_guid(*guid, fake_locate_error_guid)) {
        *interface = fake_locate_error_interface;
        return EFI_DEVICE_ERROR;
    }
    return original_locate_protocol(guid, registration, interface);
}

EFI_STATUS EFIAPI hooked_get_variable(const CHAR16 *name, const EFI_GUID *guid,
                                      UINT32 *attributes, UINTN *size, VOID *data)
{
    EFI_STATUS status = original_get_variable(name, guid, attributes, size, data);
    // Runs once this call's answer is already fixed, so a hook can change the variable between two
    // calls, for example between asking for its size and reading it.
    if (fake_after_get_variable)
        fake_after_get_variable(fake_calls(FAKE_GET_VARIABLE));
    return status;
}

} // namespace

void fake_tcg2_init(fake_tcg2 &t)
{
    // Clears the calls recorded by an earlier use as well, so the function pointers and answers
    // must be set after it.
    t = {};
    t.protocol.GetEventLog = tcg2_get_event_log;
    t.protocol.HashLogExtendEvent = tcg2_hash;
    // Neither log format is available until a test scripts one, while hashing succeeds from the
    // start.
    t.format1 = {EFI_UNSUPPORTED, 0, 0};
    t.format2 = {EFI_UNSUPPORTED, 0, 0};
    t.hash_status = EFI_SUCCESS;
}

void fake_cc_init(fake_cc &c)
{
    c = {};
    c.protocol.GetEventLog = cc_get_event_log;
    c.protocol.HashLogExtendEvent = cc_hash;
    c.protocol.MapPcrToMrIndex = cc_map;
    // With no event log by default, a test that wants one must set the status along with both
    // addresses.
    c.format2 = {EFI_UNSUPPORTED, 0, 0};
    c.map_status = EFI_SUCCESS;
    c.mr_index = 2;
    c.hash_status = EFI_SUCCESS;
}

void fake_rng_init(fake_rng &r)
{
    r = {};
    r.protocol.GetInfo = rng_get_info;
    r.protocol.GetRNG = rng_get_rng;
    r.raw_status = EFI_SUCCESS;
    r.default_status = EFI_SUCCESS;
}

uint8_t fake_rng_byte(bool raw, size_t i)
{
    // At the same index the two sequences differ by 0x70, so a single byte tells which algorithm
    // filled the buffer. Values wrap at 256: raw byte 0xf0 is 0x10 + 0xf0 = 0x100, stored as 0.
    return static_cast<uint8_t>((raw ? 0x10 : 0x80) + i);
}

void fake_tpm_rng_install()
{
    fake_firmware &fw = fake_fw();
    fake_pool_requests.clear();
    fake_console_at_free.clear();
    fake_freed_contents.clear();
    fake_locate_error_interface = nullptr;
    fake_after_get_variable = nullptr;
    // The services are saved before they are replaced. Installing twice on the same firmware would
    // save the wrappers themselves, and each would then call itself without end; start the
    // firmware afresh first.
    original_allocate_pool = fw.boot.AllocatePool;
    original_free_pool = fw.boot.FreePool;
    original_locate_protocol = fw.boot.LocateProtocol;
    original_get_variable = fw.runtime.GetVariable;
    fw.boot.AllocatePool = recording_allocate_pool;
    fw.boot.FreePool = recording_free_pool;
    fw.boot.LocateProtocol = scripted_locate_protocol;
    fw.runtime.GetVariable = hooked_get_variable;
}
