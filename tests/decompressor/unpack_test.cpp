// The unpacking driver with the real XZ decoder: payloads made by xz-utils,
// good and damaged; the heap's rules; the halt's texts, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture_sink.h"
#include "xz.h"
#include "zarvo/unpack.h"

// Compresses generated data with the xz command, appends the size word and puts the result in
// test_payload, from where unpack_kernel fetches it. A halt arrives as a thrown halted, and
// sink_text then holds what was printed. The heap's state is a set of globals shared by all tests,
// so the fixtures reset it first. The Heap tests call the allocator directly with made-up
// addresses, which are compared but never dereferenced.
extern "C" int __aeabi_idiv0(int value); // the runtime hook, in halt.cpp

namespace {

// The input goes through a temporary file, so that only xz's output is a pipe and neither side can
// block on the other.
std::vector<uint8_t> run_xz(const std::vector<uint8_t> &data, const std::string &options)
{
    char path[] = "/tmp/unpack_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    const std::string cmd = "xz --format=xz --threads=1 --stdout " + options + " < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    // pclose waits for xz and gives its exit status, so a missing or failing xz fails the test
    // here.
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    return out;
}

// Code-like words and some random bytes, so that the decoder does real work.
std::vector<uint8_t> kernel_like(size_t size)
{
    // The fixed seed gives the same bytes on each run.
    std::mt19937 rng(7);
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        // In every 4096 bytes the first 768 words share a fixed pattern and compress well; the
        // other 256 are random. A size that is not a multiple of 4 ends in zero bytes.
        const uint32_t w = (i % 4096 < 3072) ? 0xe5900000u | (rng() & 0xff0ff) : rng();
        memcpy(&v[i], &w, 4);
    }
    return v;
}

// The payload as the image carries it: the stream, then the size word.
std::vector<uint8_t> payload(std::vector<uint8_t> stream, uint32_t size)
{
    // Least significant byte first: 300000 (0x493e0) becomes e0 93 04 00.
    for (int i = 0; i < 4; ++i)
        stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return stream;
}

// Where the index begins: the 12-byte stream footer gives the index's size
// in 4-byte units, less one. A one-block stream's block check (the CRC32
// of the unpacked data) is the 4 bytes just before it.
size_t index_start(const std::vector<uint8_t> &stream)
{
    // Takes the bare stream, before payload() adds the size word. A stored value of 1 means an
    // index of 4 * 2 = 8 bytes, which starts 20 bytes before the end.
    const uint8_t *backward = &stream[stream.size() - 8];
    const size_t units = backward[0] | backward[1] << 8 | backward[2] << 16 | size_t(backward[3]) << 24;
    return stream.size() - 12 - 4 * (units + 1);
}

// Defined before damaged_cases, whose initialisers copy it.
const std::string default_options = "--check=crc32 --arm --lzma2=preset=6";

struct heap_area {
    alignas(8) uint8_t bytes[0x10000];
    uintptr_t start() { return reinterpret_cast<uintptr_t>(bytes); }
    uintptr_t end() { return start() + sizeof bytes; }
};

class Unpack : public ::testing::Test {
protected:
    // unpack_kernel gets the heap's bounds as arguments, so zeros do here; a test that calls
    // xz_unpack_buffer itself must set them.
    void SetUp() override
    {
        sink_text.clear();
        heap_base = heap_limit = heap_next = 0;
        heap_live_count = 0;
    }
    heap_area heap;
};

TEST_F(Unpack, UnpacksKernelAndReportsOnTheSink)
{
    const std::vector<uint8_t> kernel = kernel_like(300000);
    test_payload = payload(run_xz(kernel, default_options), kernel.size());
    // The 64 extra bytes hold a marker that shows a write just past the end.
    std::vector<uint8_t> out(kernel.size() + 64, 0xa5);
    unpack_kernel(out.data(), heap.start(), heap.end(), 0);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), out.begin()));
    EXPECT_EQ(out[kernel.size()], 0xa5);
    EXPECT_EQ(sink_text, "Uncompressing Zarvo... done, booting the kernel.\n");
    // The decoder's three blocks were all released: the heap has rewound.
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next, heap_base);
}

struct damaged_case {
    const char *name;
    std::string options;
    // Null when the options alone make the stream unacceptable.
    void (*damage)(std::vector<uint8_t> &stream);
    const char *message;
};

// The damage is done before the size word is added, so offsets from the end count from the
// stream's footer. In the index, byte 0 is its marker and byte 1 the record count, so + 2 hits the
// first record.
const damaged_case damaged_cases[] = {
    {"wrong magic", default_options, [](std::vector<uint8_t> &s) { s[0] = 'M'; },
     "Input is not in the XZ format (wrong magic bytes)"},
    {"check crc64", "--check=crc64 --arm --lzma2=preset=6", nullptr,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"x86 filter", "--check=crc32 --x86 --lzma2=preset=6", nullptr,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"corrupt data", default_options, [](std::vector<uint8_t> &s) { s[s.size() / 2] ^= 0x40; },
     "XZ-compressed data is corrupt"},
    {"damaged crc32 of the data", default_options, [](std::vector<uint8_t> &s) { s[index_start(s) - 4] ^= 1; },
     "XZ-compressed data is corrupt"},
    {"damaged index record", default_options, [](std::vector<uint8_t> &s) { s[index_start(s) + 2] ^= 1; },
     "XZ-compressed data is corrupt"},
    {"truncated", default_options, [](std::vector<uint8_t> &s) { s.erase(s.end() - 40, s.end()); },
     "XZ-compressed data is corrupt"},
};

TEST_F(Unpack, DamagedPayloadsHaltWithTheirMessageAndNeverSucceed)
{
    const std::vector<uint8_t> kernel = kernel_like(100000);
    for (const damaged_case &c : damaged_cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, but each case needs an empty sink and a fresh
        // heap.
        SetUp();
        std::vector<uint8_t> stream = run_xz(kernel, c.options);
        if (c.damage)
            c.damage(stream);
        test_payload = payload(stream, kernel.size());
        std::vector<uint8_t> out(kernel.size());
        EXPECT_THROW(unpack_kernel(out.data(), heap.start(), heap.end(), 0), halted);
        EXPECT_EQ(sink_text, "Uncompressing Zarvo..." + halt_text(c.message));
        // The decoder's blocks must be released on failure too.
        EXPECT_EQ(heap_live_count, 0);
    }
}

// The size word bounds the output: a stream that decodes to more than it
// says is refused, and nothing is written past the size.
TEST_F(Unpack, StreamLongerThanTheSizeWordIsCorruptAndWritesNothingBeyond)
{
    const std::vector<uint8_t> kernel = kernel_like(200000);
    const uint32_t told = 150000;
    test_payload = payload(run_xz(kernel, default_options), told);
    // Sized for all 200000 bytes, so that an overrun past 150000 lands in the buffer and is seen.
    std::vector<uint8_t> out(kernel.size(), 0x5a);
    EXPECT_THROW(unpack_kernel(out.data(), heap.start(), heap.end(), 0), halted);
    EXPECT_EQ(sink_text, "Uncompressing Zarvo..." + halt_text("XZ-compressed data is corrupt"));
    for (size_t i = told; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0x5a) << "written at " << i;
}

TEST_F(Unpack, HeapTooSmallForTheDecoderRunsOutOfMemory)
{
    const std::vector<uint8_t> kernel = kernel_like(1000);
    test_payload = payload(run_xz(kernel, default_options), kernel.size());
    std::vector<uint8_t> out(kernel.size());
    // The stream is good; only the heap, 20000 bytes instead of 65536, makes this fail.
    EXPECT_THROW(unpack_kernel(out.data(), heap.start(), heap.start() + 20000, 0), halted);
    EXPECT_EQ(sink_text, "Uncompressing Zarvo..." + halt_text("XZ decompressor ran out of memory"));
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(Unpack, XzUnpackBufferCallsBackAndReturnsMinusOne)
{
    std::vector<uint8_t> stream = run_xz(kernel_like(1000), default_options);
    stream[0] ^= 1;
    const std::vector<uint8_t> in = payload(stream, 1000);
    heap_base = heap.start();
    heap_limit = heap.end();
    // Static because a lambda passed as a plain function pointer cannot capture; cleared in case
    // the test is repeated.
    static std::vector<std::string> messages;
    messages.clear();
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(xz_unpack_buffer(in.data(), in.size(), out.data(),
                               [](const char *m) { messages.push_back(m); }),
              -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Input is not in the XZ format (wrong magic bytes)");
}

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Off 8-byte alignment on purpose: the first block must move up to 0x10008.
        heap_base = 0x10004;
        heap_limit = 0x10004 + 0x1000;
        heap_next = 0;
        heap_live_count = 0;
    }
};

TEST_F(Heap, BlocksAreAlignedAndCounted)
{
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(0)), 0x10008u);
    EXPECT_EQ(heap_live_count, 1);
    // The zero-size block took no room but was counted, so this one gets the same address. It ends
    // at 0x1000b, and the next is rounded up to 0x10010.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(3)), 0x10008u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(1)), 0x10010u);
    EXPECT_EQ(heap_live_count, 3);
}

TEST_F(Heap, NegativeSizeChangesNothing)
{
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_next, 0u);
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(Heap, BlockEndingAtTheLimitFailsAndLaterOnesToo)
{
    ASSERT_NE(heap_alloc(0x100), nullptr); // at 0x10008
    // 0x11004 - 0x10108 = 0xefc.
    const int32_t rest = static_cast<int32_t>(heap_limit - 0x10108);
    EXPECT_EQ(heap_alloc(rest), nullptr); // would end exactly at the limit
    // The failed request still moves heap_next to the limit or beyond, which is why even a
    // zero-size request fails next.
    EXPECT_GE(heap_next, heap_limit);
    EXPECT_EQ(heap_alloc(0), nullptr); // later requests fail...
    EXPECT_EQ(heap_live_count, 1);
    // Even a null free lowers the count, here from 1 to 0, and that rewinds the heap.
    heap_free(nullptr); // ...until the live count is 0
    EXPECT_EQ(heap_next, heap_base);
    // The same size now fits: 0x10008 + 0xefc = 0x10f04, below the limit.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(rest)), 0x10008u);
}

// p + size must not wrap past 4 GiB and pass the limit test.
TEST_F(Heap, SizeThatWouldWrapPastTheTopFails)
{
    heap_base = 0xffff0000u;
    heap_limit = 0xffff8000u;
    // In 32 bits the sum from the base would wrap to 0x7ffeffff, which is below the limit.
    EXPECT_EQ(heap_alloc(0x7fffffff), nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_alloc(16), nullptr); // and the failure sticks
}

TEST(Halt, TextsReachTheSinkInOrder)
{
    sink_text.clear();
    EXPECT_THROW(fatal_halt("message"), halted);
    EXPECT_EQ(sink_text, halt_text("message"));
    sink_text.clear();
    // The argument does not show in the text, nor do those of report_buffer_overflow below.
    EXPECT_THROW(__aeabi_idiv0(7), halted);
    EXPECT_EQ(sink_text, halt_text("Attempting division by 0!"));
    sink_text.clear();
    EXPECT_THROW(report_buffer_overflow(2, 0xffffffffu, 0), halted);
    EXPECT_EQ(sink_text, halt_text("detected buffer overflow"));
}

} // namespace
