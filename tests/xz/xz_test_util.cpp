// Helpers of the XZ decoder tests (see xz_test_util.h).
#include "xz_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

// Makes inputs for the tests, has the xz command compress them, and runs the decoder on the result
// inside guarded buffers. The decoder's blocks come from heap_alloc and heap_free below, which
// keep their books in the global heap. xz_decode resets those books before each run and afterwards
// expects no live block and no bad free. That reset also clears fail_at, so a test of failing
// allocations has to call xz_dec_init itself.
test_heap heap;

extern "C" void *heap_alloc(int32_t size)
{
    heap.calls += 1;
    // The count goes up before this comparison, so fail_at = 1 fails the first request; a refused
    // request shows in calls but not in live or sizes.
    if (heap.calls == heap.fail_at || size < 0)
        return nullptr;
    // malloc(0) may return null, which would look like a failed allocation.
    void *p = malloc(size != 0 ? (size_t)size : 1);
    heap.live.push_back(p);
    heap.sizes.push_back(size);
    return p;
}

extern "C" void heap_free(void *block)
{
    auto it = std::find(heap.live.begin(), heap.live.end(), block);
    // An unknown or already released block is counted but not passed to free, so the test can
    // report it instead of corrupting the real heap.
    if (it == heap.live.end()) {
        heap.bad_frees += 1;
        return;
    }
    heap.live.erase(it);
    free(block);
}

static std::string temp_path()
{
    std::string path = ::testing::TempDir() + "xz-test-XXXXXX";
    // mkstemp creates the file and writes the unique name over the X's in place; the caller has to
    // unlink it.
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

static bytes read_all(const std::string &path)
{
    bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

bytes xz_compress(const bytes &input, const std::string &args)
{
    std::string in = temp_path(), out = temp_path();
    FILE *f = fopen(in.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!input.empty())
        fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    // args follow the defaults so that a later --threads or --format overrides them.
    std::string cmd = "xz --format=xz --threads=1 " + args + " --stdout " + in + " > " + out;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    bytes stream = read_all(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return stream;
}

bytes make_text(size_t size)
{
    static const char *words[] = {"the ", "kernel ", "boot ", "image ", "is ", "unpacked ", "into ", "memory ",
                                  "and ", "started ", "with ", "registers ", "set, ", "device ", "tree.\n",
                                  "a ", "loader ", "firmware ", "calls ", "entry "};
    bytes out;
    uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245 + 12345;
        // Uses the upper bits because the low bits of this generator repeat after short periods.
        const char *w = words[(x >> 16) % 20];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(size);
    return out;
}

bytes make_random(size_t size, uint32_t seed)
{
    bytes out(size);
    // The seed must not be 0: the shifts and xors would keep x at 0 and every byte would be 0.
    uint32_t x = seed;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)(x >> 7);
    }
    return out;
}

bytes make_repetitive(size_t size)
{
    bytes out(size);
    // Of every three 4096-byte runs the first is zeros and the next two repeat the 16 digits, so
    // zeros return at offset 12288.
    for (size_t i = 0; i < size; ++i)
        out[i] = (i / 4096) % 3 == 0 ? 0 : (uint8_t)("0123456789abcdef"[i % 16]);
    return out;
}

bytes read_file_prefix(const char *path, size_t size)
{
    bytes data = read_all(path);
    EXPECT_FALSE(data.empty()) << path;
    if (data.size() > size)
        data.resize(size);
    return data;
}

uint32_t ref_crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Bit by bit with the reflected polynomial, without a table; "123456789" gives 0xCBF43926.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320 : 0);
    }
    return ~crc;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p)
{
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

decode_result xz_decode(const bytes &stream, size_t out_size, const bytes &trailer)
{
    static const size_t guard = 64;
    static const uint8_t guard_byte = 0xA5;
    size_t in_size = stream.size() + trailer.size();
    // No slack follows the input, so a read past in_size leaves the allocation.
    uint8_t *in = new uint8_t[in_size];
    std::copy(stream.begin(), stream.end(), in);
    std::copy(trailer.begin(), trailer.end(), in + stream.size());
    uint8_t *out = new uint8_t[out_size + guard];
    memset(out, guard_byte, out_size + guard);

    xz_crc32_init();
    heap = test_heap{};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(s, nullptr);
    xz_buf b = {in, 0, in_size, out, 0, out_size};
    decode_result r{s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR, 0, 0, {}};
    xz_dec_end(s);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(heap.bad_frees, 0);

    for (size_t i = 0; i < guard; ++i)
        EXPECT_EQ(out[out_size + i], guard_byte) << "write past out_size at +" << i;
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    r.out.assign(out, out + b.out_pos);
    delete[] in;
    delete[] out;
    return r;
}
