// The random-seed configuration table that the kernel seeds its generator
// from, and the firmware's random-number protocol behind it.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// 3152bca5-eade-433d-862e-c01cdc291f44
#define EFI_RNG_PROTOCOL_GUID                                                                  \
    {                                                                                          \
        0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 }         \
    }
// e43176d7-b6e8-4827-b784-7ffdc4b68561
#define EFI_RNG_ALGORITHM_RAW                                                                  \
    {                                                                                          \
        0xe43176d7, 0xb6e8, 0x4827, { 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61 }         \
    }
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: the table, and the vendor of the
// variable "RandomSeed".
#define SEED_RECORD_TABLE_GUID                                                                 \
    {                                                                                          \
        0x1ce1e5bc, 0x7ceb, 0x42f2, { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b }         \
    }

struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                EFI_GUID *RNGAlgorithmList);
    // A null algorithm asks for the protocol's default.
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm,
                               UINTN RNGValueLength, UINT8 *RNGValue);
};

// The random-seed configuration table that the kernel reads.
struct random_seed_table {
    UINT32 size; // seed bytes that follow
    UINT8 seed[];
};

// Bytes taken from the protocol, and at most from an earlier table.
#define RANDOM_SEED_PROTOCOL_BYTES 32u
#define RANDOM_SEED_EARLIER_MAX 512u

EFI_STATUS publish_random_seed(void);
EFI_STATUS read_random_bytes(UINT32 size, UINT8 *out);

} // extern "C"

static_assert(sizeof(random_seed_table) == 4);
