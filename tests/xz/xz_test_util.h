// Helpers of the XZ decoder tests: streams made by the xz command, test
// inputs, a counting allocator, and one decoding call with bounds checks.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "xz.h"

using bytes = std::vector<uint8_t>;

// Runs `xz --format=xz --threads=1 ARGS --stdout` over input (extra arguments
// after --threads=1 may override it).
bytes xz_compress(const bytes &input, const std::string &args);

// Deterministic inputs.
bytes make_text(size_t size);
bytes make_random(size_t size, uint32_t seed);
bytes make_repetitive(size_t size);
bytes read_file_prefix(const char *path, size_t size);

// Reference CRC32, bit by bit, for re-sealing damaged fields.
uint32_t ref_crc32(const uint8_t *p, size_t n);
void put_le32(uint8_t *p, uint32_t v);
uint32_t get_le32(const uint8_t *p);

// The allocator behind heap_alloc/heap_free: fails call number fail_at
// (counting from 1; 0 never fails) and records what is live.
struct test_heap {
    int calls = 0;
    int fail_at = 0;
    int bad_frees = 0;
    std::vector<void *> live;
    std::vector<int32_t> sizes;
};
extern test_heap heap;

struct decode_result {
    xz_ret ret;
    size_t in_pos;
    size_t out_pos;
    bytes out;
};

// Decodes stream (in an exact-size heap copy, so ASan sees any read past
// in_size) into an out_size buffer followed by a guard region, which must
// come back untouched. in_size may be given larger than the stream's bytes
// to let the input run on over trailing bytes (then they are taken from
// trailer). Checks that init/end leave no block live.
decode_result xz_decode(const bytes &stream, size_t out_size, const bytes &trailer = {});
