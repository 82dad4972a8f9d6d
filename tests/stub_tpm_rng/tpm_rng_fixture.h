// The fixture of the TPM and random-seed tests: a fresh fake firmware with
// the recording wrappers, the console at its default threshold, and helpers
// that lay out firmware event logs byte by byte.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../stub/fake_firmware.h"
#include "fake_tpm_rng.h"
#include "stub/console.h"
#include "stub/firmware.h"

class TpmRngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_firmware_start();
        fake_tpm_rng_install();
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
    void TearDown() override { fake_firmware_finish(); }
};

inline uint64_t address_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Digest algorithms of the TCG registry used here.
const uint16_t alg_sha1 = 0x0004, alg_sha256 = 0x000b, alg_unknown = 0x0099;

// A firmware log (or a final-events table) laid out as the TCG formats
// have it. Offsets stay valid; take addresses only once it is complete.
struct log_builder {
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(v & 0xff), u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v)), u32(static_cast<uint32_t>(v >> 32)); }
    void fill(size_t n, uint8_t from)
    {
        for (size_t i = 0; i < n; i++)
            u8(static_cast<uint8_t>(from + i));
    }

    // The first event of a crypto-agile log: a TCG 1.2 event holding the
    // Spec ID header.
    size_t spec_id(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms,
                   const char *signature = "Spec ID Event03", uint32_t pcr = 0, uint32_t type = 3)
    {
        size_t at = bytes.size();
        u32(pcr);
        u32(type);
        for (int i = 0; i < 20; i++)
            u8(0);
        u32(24 + 4 + 4 * algorithms.size() + 1);
        for (int i = 0; i < 16; i++)
            u8(static_cast<uint8_t>(signature[i]));
        u32(0);            // platform class
        u8(0), u8(2), u8(0), u8(4); // version 2.0, errata 0, UINTN size
        u32(algorithms.size());
        for (auto [id, size] : algorithms)
            u16(id), u16(size);
        u8(0); // vendor information size
        return at;
    }

    // A crypto-agile event with digests of the given ids and sizes.
    size_t event(uint32_t pcr, uint32_t type,
                 const std::vector<std::pair<uint16_t, uint16_t>> &digests, uint32_t data_size,
                 uint32_t size_word = ~0u)
    {
        size_t at = bytes.size();
        u32(pcr);
        u32(type);
        u32(digests.size());
        for (auto [id, size] : digests) {
            u16(id);
            fill(size, 0xd0);
        }
        u32(size_word == ~0u ? data_size : size_word);
        fill(data_size, 0x40);
        return at;
    }

    // A TCG 1.2 event: 20-byte SHA-1 digest.
    size_t tcg12_event(uint32_t pcr, uint32_t type, uint32_t data_size)
    {
        size_t at = bytes.size();
        u32(pcr);
        u32(type);
        fill(20, 0xd0);
        u32(data_size);
        fill(data_size, 0x40);
        return at;
    }

    const uint8_t *at(size_t offset) const { return bytes.data() + offset; }
};

const std::vector<std::pair<uint16_t, uint16_t>> sha1_sha256 = {{alg_sha1, 20},
                                                                 {alg_sha256, 32}};
// Size of an event with a SHA-1 and a SHA-256 digest.
inline uint32_t agile_size(uint32_t data_size)
{
    return 12 + 22 + 34 + 4 + data_size;
}
