// The TPM and random-number protocols for the shared fake firmware:
// scripted answers, a record of every call, and wrappers over a few boot
// and runtime services that record what the stub asked for.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stub/random_seed.h"
#include "stub/tpm_log.h"
#include "zarvo/efi.h"

struct fake_hash_call {
    uint64_t flags, address, length;
    std::vector<uint8_t> record; // the event record as passed
    bool record_in_pool;         // a live pool block at the time of the call
};

struct fake_event_log_answer {
    EFI_STATUS status;
    uint64_t location, last_entry;
};

struct fake_tcg2 {
    EFI_TCG2_PROTOCOL protocol; // first: the callbacks find the rest from This
    fake_event_log_answer format1, format2;
    std::vector<UINT32> formats; // GetEventLog calls
    EFI_STATUS hash_status;
    std::vector<fake_hash_call> hashes;
};

struct fake_cc {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;
    fake_event_log_answer format2;
    std::vector<UINT32> formats;
    EFI_STATUS map_status;
    UINT32 mr_index;
    std::vector<UINT32> mapped; // PCRs asked for
    EFI_STATUS hash_status;
    std::vector<fake_hash_call> hashes;
};

struct fake_rng {
    EFI_RNG_PROTOCOL protocol;
    EFI_STATUS raw_status, default_status;
    std::vector<std::string> calls; // "raw", "default" or "other", then ":" and the length
};

// Fresh protocol records with successful answers; install them with
// fake_install_protocol(nullptr, GUID, &x.protocol).
void fake_tcg2_init(fake_tcg2 &tcg2);
void fake_cc_init(fake_cc &cc);
void fake_rng_init(fake_rng &rng);

// Seed bytes the fake RNG gives for each algorithm.
uint8_t fake_rng_byte(bool raw, size_t i);

struct fake_pool_request {
    EFI_MEMORY_TYPE type;
    UINTN size;
};

// Call after fake_firmware_start: AllocatePool records every request (and
// refuses sizes no test machine has without handing them to malloc),
// FreePool records the console's length and the block's bytes at each free, LocateProtocol can be
// told to answer an error while still filling in the interface, and
// GetVariable runs a hook after each call.
void fake_tpm_rng_install();
extern std::vector<fake_pool_request> fake_pool_requests;
extern std::vector<size_t> fake_console_at_free;
extern std::vector<std::vector<uint8_t>> fake_freed_contents; // each block as it was freed
extern EFI_GUID fake_locate_error_guid;  // answered with an error...
extern void *fake_locate_error_interface; // ...and this interface, when set
extern std::function<void(unsigned call)> fake_after_get_variable;
