// Tests of the XZ decoder against streams made by xz-utils: accepted settings
// decode to the input, refused settings and damaged streams give the right
// result, and no input makes it read or write out of bounds.
#include <gtest/gtest.h>
#include <string.h>

#include "xz_test_util.h"

namespace {

const char *const arm_archive = "/usr/lib/gcc/arm-none-eabi/12.2.1/libgcc.a";
const char *const arm_libc = "/usr/lib/arm-none-eabi/lib/libc.a";

enum input_kind { EMPTY, ONE_BYTE, TEXT, RANDOM, ARM_CODE, REPETITIVE, LARGE_ARM };

bytes make_input(input_kind kind)
{
    switch (kind) {
    case EMPTY: return {};
    case ONE_BYTE: return {0x5A};
    case TEXT: return make_text(200000);
    case RANDOM: return make_random(150000, 7);
    case ARM_CODE: return read_file_prefix(arm_archive, 400000);
    case REPETITIVE: return make_repetitive(1 << 20);
    case LARGE_ARM: return read_file_prefix(arm_libc, 3 << 20);
    }
    return {};
}

// Text that compresses, then random bytes that LZMA2 stores as they are.
bytes text_then_random(size_t text_size, size_t random_size, uint32_t seed)
{
    bytes input = make_text(text_size);
    bytes random = make_random(random_size, seed);
    input.insert(input.end(), random.begin(), random.end());
    return input;
}

struct accept_case {
    const char *name;
    input_kind input;
    const char *args;
};

class XzAccepts : public ::testing::TestWithParam<accept_case> {};

// The decoder's output equals the input (which is what xz -dc gives back),
// in_pos lands on the end of the stream and nothing is written past the exact
// output size.
TEST_P(XzAccepts, DecodesToTheInput)
{
    const accept_case &c = GetParam();
    bytes input = make_input(c.input);
    bytes stream = xz_compress(input, c.args);
    ASSERT_FALSE(stream.empty());
    if (strstr(c.args, "--block-size") != nullptr) {
        ASSERT_EQ(stream[13] & 0xC0, 0xC0) << "the block header should carry both sizes";
    }
    decode_result r = xz_decode(stream, input.size(), {0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    EXPECT_EQ(r.out_pos, input.size());
    EXPECT_TRUE(r.out == input);
}

const accept_case accept_cases[] = {
    {"empty_crc32", EMPTY, "--check=crc32"},
    {"empty_none_arm", EMPTY, "--check=none --arm --lzma2"},
    {"one_byte_crc32", ONE_BYTE, "--check=crc32"},
    {"one_byte_arm", ONE_BYTE, "--check=crc32 --arm --lzma2"},
    {"text_p0", TEXT, "--check=crc32 -0"},
    {"text_p1", TEXT, "--check=crc32 -1"},
    {"text_p2", TEXT, "--check=none -2"},
    {"text_p3", TEXT, "--check=crc32 -3"},
    {"text_p4", TEXT, "--check=crc32 -4"},
    {"text_p5", TEXT, "--check=none -5"},
    {"text_p6", TEXT, "--check=crc32 -6"},
    {"text_p7", TEXT, "--check=crc32 -7"},
    {"text_p8", TEXT, "--check=crc32 -8"},
    {"text_p9", TEXT, "--check=crc32 -9"},
    {"text_p9e", TEXT, "--check=crc32 -9e"},
    {"text_lc4_lp0_pb0", TEXT, "--check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=0"},
    {"text_lc0_lp4_pb4", TEXT, "--check=crc32 --lzma2=preset=6,lc=0,lp=4,pb=4"},
    {"random_crc32", RANDOM, "--check=crc32"},
    {"random_arm_none", RANDOM, "--check=none --arm --lzma2"},
    {"arm_p0_arm", ARM_CODE, "--check=crc32 --arm --lzma2=preset=0"},
    {"arm_p6", ARM_CODE, "--check=crc32 -6"},
    {"arm_p6_arm", ARM_CODE, "--check=crc32 --arm --lzma2=preset=6"},
    {"arm_p9e_arm", ARM_CODE, "--check=crc32 --arm --lzma2=preset=9e"},
    {"arm_p9e_arm_none", ARM_CODE, "--check=none --arm --lzma2=preset=9e"},
    {"repetitive_p9e", REPETITIVE, "--check=crc32 -9e"},
    {"repetitive_arm_p1", REPETITIVE, "--check=none --arm --lzma2=preset=1"},
    {"large_arm_p6_arm", LARGE_ARM, "--check=crc32 --arm --lzma2=preset=6"},
    // Several blocks whose headers carry both sizes (the threaded encoder).
    {"blocks_with_sizes", TEXT, "--check=crc32 --threads=2 --block-size=32KiB"},
    {"blocks_with_sizes_arm", ARM_CODE, "--check=none --arm --lzma2=preset=6 --threads=2 --block-size=100KiB"},
};

INSTANTIATE_TEST_SUITE_P(Streams, XzAccepts, ::testing::ValuesIn(accept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Settings outside LZMA2 [after the ARM converter] with check none or CRC32.
TEST(XzRefuses, UnsupportedSettingsAreOptionsErrors)
{
    bytes input = make_text(5000);
    const struct {
        const char *args;
        xz_ret expected;
    } cases[] = {
        {"--check=crc64", XZ_OPTIONS_ERROR},
        {"--check=sha256", XZ_OPTIONS_ERROR},
        {"--check=crc32 --x86 --lzma2", XZ_OPTIONS_ERROR},
        {"--check=crc32 --delta=dist=4 --lzma2", XZ_OPTIONS_ERROR},
        {"--check=crc32 --armthumb --lzma2", XZ_OPTIONS_ERROR},
        {"--check=crc32 --arm=start=16 --lzma2", XZ_OPTIONS_ERROR},
        {"--check=crc32 --x86 --arm --lzma2", XZ_OPTIONS_ERROR},
        {"--check=crc32 --format=lzma", XZ_FORMAT_ERROR},
    };
    for (const auto &c : cases) {
        bytes stream = xz_compress(input, c.args);
        EXPECT_EQ(xz_decode(stream, input.size()).ret, c.expected) << c.args;
    }
}

// A stream whose output does not fit: an error, and nothing past out_size.
TEST(XzOutput, TooSmallIsABufferErrorWithoutOverrun)
{
    bytes input = text_then_random(100000, 3000, 3);  // a stored chunk at the end
    for (const char *args : {"--check=crc32 --arm --lzma2=preset=6", "--check=crc32 -0"}) {
        bytes stream = xz_compress(input, args);
        for (size_t out_size : {(size_t)0, (size_t)1, input.size() / 2, input.size() - 1})
            EXPECT_EQ(xz_decode(stream, out_size).ret, XZ_BUF_ERROR) << args << " " << out_size;
        EXPECT_EQ(xz_decode(stream, input.size() + 100).out_pos, input.size());
    }
}

// Only the first stream is decoded; what follows it is not looked at.
TEST(XzOutput, StopsAtTheFirstStreamsFooter)
{
    bytes first = make_text(3000), second = make_text(5000);
    bytes stream = xz_compress(first, "--check=crc32 --arm --lzma2");
    bytes next = xz_compress(second, "--check=crc32");
    decode_result r = xz_decode(stream, 10000, next);
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    EXPECT_TRUE(r.out == first);
}

// Where the fields of a one-block stream with check CRC32 lie.
struct layout {
    size_t block = 12;  // block header
    size_t block_size;  // its length
    size_t data;        // first LZMA2 byte
    size_t padding;     // block padding
    size_t padding_size;
    size_t check;       // the CRC32 of the data
    size_t index;
    size_t index_size;
    size_t footer;
};

layout find_layout(const bytes &s)
{
    layout l;
    l.footer = s.size() - 12;
    l.index_size = (get_le32(&s[l.footer + 4]) + 1) * 4;
    l.index = l.footer - l.index_size;
    l.block_size = (s[l.block] + 1) * 4;
    l.data = l.block + l.block_size;
    l.check = l.index - 4;
    // The index record's unpadded size (one byte here) ends the data.
    size_t unpadded = s[l.index + 2];
    size_t data_end = l.block + unpadded - 4;
    l.padding = data_end;
    l.padding_size = l.check - data_end;
    return l;
}

// Stores at crc_at the CRC32 of the size bytes from start.
void reseal(bytes &s, size_t crc_at, size_t start, size_t size)
{
    put_le32(&s[crc_at], ref_crc32(&s[start], size));
}
void reseal_block_header(bytes &s, const layout &l)
{
    reseal(s, l.block + l.block_size - 4, l.block, l.block_size - 4);
}
void reseal_index(bytes &s, const layout &l)
{
    reseal(s, l.index + l.index_size - 4, l.index, l.index_size - 4);
}
void reseal_footer(bytes &s, const layout &l)
{
    reseal(s, l.footer, l.footer + 4, 6);
}
void reseal_header(bytes &s)
{
    reseal(s, 8, 6, 2);
}

struct damage_case {
    const char *name;
    void (*damage)(bytes &s, const layout &l);
    xz_ret expected;
};

// Every class of field, damaged plainly (its CRC then fails) or damaged and
// re-sealed with a correct CRC (so that the field's own check must catch it).
const damage_case damage_cases[] = {
    {"magic_first", [](bytes &s, const layout &) { s[0] ^= 1; }, XZ_FORMAT_ERROR},
    {"magic_last", [](bytes &s, const layout &) { s[5] = 1; }, XZ_FORMAT_ERROR},
    {"header_flags", [](bytes &s, const layout &) { s[7] = 0; }, XZ_DATA_ERROR},
    {"header_crc", [](bytes &s, const layout &) { s[9] ^= 0x40; }, XZ_DATA_ERROR},
    {"header_check_crc64_sealed", [](bytes &s, const layout &) { s[7] = 4; reseal_header(s); }, XZ_OPTIONS_ERROR},
    {"header_check_reserved_sealed", [](bytes &s, const layout &) { s[7] = 3; reseal_header(s); }, XZ_OPTIONS_ERROR},
    {"header_flags_reserved_sealed", [](bytes &s, const layout &) { s[6] = 1; reseal_header(s); }, XZ_OPTIONS_ERROR},
    {"header_says_none_sealed", [](bytes &s, const layout &) { s[7] = 0; reseal_header(s); }, XZ_DATA_ERROR},
    {"block_header_size", [](bytes &s, const layout &l) { s[l.block] += 1; }, XZ_DATA_ERROR},
    {"block_header_crc", [](bytes &s, const layout &l) { s[l.block + l.block_size - 1] ^= 1; }, XZ_DATA_ERROR},
    {"block_flags_reserved_sealed",
     [](bytes &s, const layout &l) { s[l.block + 1] |= 0x10; reseal_block_header(s, l); }, XZ_OPTIONS_ERROR},
    {"block_filter_delta_sealed",
     [](bytes &s, const layout &l) { s[l.block + 2] = 0x03; reseal_block_header(s, l); }, XZ_OPTIONS_ERROR},
    {"block_filter_x86_sealed",
     [](bytes &s, const layout &l) { s[l.block + 2] = 0x04; reseal_block_header(s, l); }, XZ_OPTIONS_ERROR},
    {"block_three_filters_sealed",
     [](bytes &s, const layout &l) { s[l.block + 1] = 0x02; reseal_block_header(s, l); }, XZ_OPTIONS_ERROR},
    {"block_dict_size_sealed",
     [](bytes &s, const layout &l) { s[l.block + 6] = 41; reseal_block_header(s, l); }, XZ_OPTIONS_ERROR},
    {"block_header_padding_sealed",
     [](bytes &s, const layout &l) { s[l.block + l.block_size - 5] = 1; reseal_block_header(s, l); },
     XZ_OPTIONS_ERROR},
    {"block_sizes_wrong_sealed",
     [](bytes &s, const layout &l) {
         // Claim a compressed size of 5 in the header padding's room.
         s[l.block + 1] |= 0x40;
         for (size_t i = l.block + 7; i > l.block + 2; --i)
             s[i] = s[i - 1];
         s[l.block + 2] = 5;
         reseal_block_header(s, l);
     },
     XZ_DATA_ERROR},
    {"chunk_no_dict_reset", [](bytes &s, const layout &l) { s[l.data] = 0x80 | (s[l.data] & 0x1F); }, XZ_DATA_ERROR},
    {"chunk_bad_control", [](bytes &s, const layout &l) { s[l.data] = 0x03; }, XZ_DATA_ERROR},
    {"chunk_props", [](bytes &s, const layout &l) { s[l.data + 5] = 225; }, XZ_DATA_ERROR},
    {"chunk_range_coder_start", [](bytes &s, const layout &l) { s[l.data + 6] = 1; }, XZ_DATA_ERROR},
    {"lzma_data", [](bytes &s, const layout &l) { s[l.data + 40] ^= 0x10; }, XZ_DATA_ERROR},
    {"lzma_data_last", [](bytes &s, const layout &l) { s[l.padding - 2] ^= 0x01; }, XZ_DATA_ERROR},
    {"lzma2_end_byte", [](bytes &s, const layout &l) { s[l.padding - 1] = 0x01; }, XZ_DATA_ERROR},
    {"block_padding", [](bytes &s, const layout &l) { s[l.padding] = 1; }, XZ_DATA_ERROR},
    {"data_crc32", [](bytes &s, const layout &l) { s[l.check + 3] ^= 0x80; }, XZ_DATA_ERROR},
    {"index_indicator", [](bytes &s, const layout &l) { s[l.index] = 0x01; }, XZ_DATA_ERROR},
    {"index_count_sealed", [](bytes &s, const layout &l) { s[l.index + 1] = 0; reseal_index(s, l); }, XZ_DATA_ERROR},
    {"index_unpadded_sealed",
     [](bytes &s, const layout &l) { s[l.index + 2] += 4; reseal_index(s, l); }, XZ_DATA_ERROR},
    {"index_uncompressed_sealed",
     [](bytes &s, const layout &l) { s[l.index + 3] ^= 1; reseal_index(s, l); }, XZ_DATA_ERROR},
    {"index_padding_sealed",
     [](bytes &s, const layout &l) { s[l.index + l.index_size - 5] = 1; reseal_index(s, l); }, XZ_DATA_ERROR},
    {"index_crc", [](bytes &s, const layout &l) { s[l.index + l.index_size - 2] ^= 1; }, XZ_DATA_ERROR},
    {"footer_crc", [](bytes &s, const layout &l) { s[l.footer] ^= 1; }, XZ_DATA_ERROR},
    {"footer_backward_size_sealed",
     [](bytes &s, const layout &l) { s[l.footer + 4] += 1; reseal_footer(s, l); }, XZ_DATA_ERROR},
    {"footer_flags_sealed",
     [](bytes &s, const layout &l) { s[l.footer + 9] = 0; reseal_footer(s, l); }, XZ_DATA_ERROR},
    {"footer_magic", [](bytes &s, const layout &l) { s[l.footer + 11] = 'X'; }, XZ_DATA_ERROR},
};

class XzDamaged : public ::testing::TestWithParam<damage_case> {};

TEST_P(XzDamaged, GivesTheFieldsResult)
{
    // One block with ARM converter and CRC32, block padding present, a
    // stored chunk after the LZMA chunks.
    bytes input = text_then_random(20001, 1000, 5);
    bytes stream = xz_compress(input, "--check=crc32 --arm --lzma2=preset=6");
    layout l = find_layout(stream);
    ASSERT_EQ(l.block_size, 12u);
    ASSERT_GT(l.padding_size, 0u);
    ASSERT_EQ(xz_decode(stream, input.size()).ret, XZ_STREAM_END);

    GetParam().damage(stream, l);
    EXPECT_EQ(xz_decode(stream, input.size()).ret, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, XzDamaged, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every prefix of a stream ends too early; every single changed byte is
// caught. Neither reads or writes out of bounds.
TEST(XzDamaged, EveryTruncationAndEveryChangedByte)
{
    for (const char *args : {"--check=crc32 --arm --lzma2=preset=6", "--check=crc32 -0 --threads=2 --block-size=4KiB"}) {
        bytes input = make_text(9000);
        bytes stream = xz_compress(input, args);
        for (size_t n = 0; n < stream.size(); ++n) {
            bytes cut(stream.begin(), stream.begin() + n);
            ASSERT_EQ(xz_decode(cut, input.size()).ret, XZ_DATA_ERROR) << args << " cut at " << n;
        }
        for (size_t i = 0; i < stream.size(); ++i) {
            for (uint8_t flip : {0x01, 0x80}) {
                bytes bad = stream;
                bad[i] ^= flip;
                xz_ret r = xz_decode(bad, input.size()).ret;
                if (i < 6)
                    ASSERT_EQ(r, XZ_FORMAT_ERROR) << args << " byte " << i;
                else
                    ASSERT_TRUE(r == XZ_DATA_ERROR || r == XZ_BUF_ERROR) << args << " byte " << i << " result " << r;
            }
        }
    }
}

// Set-up takes three blocks of about 30 KiB in all; a failure of any one of
// them gives a null decoder and releases exactly the blocks obtained.
TEST(XzHeap, EachAllocationFailureReleasesWhatWasTaken)
{
    for (int fail_at = 1; fail_at <= 3; ++fail_at) {
        heap = test_heap{};
        heap.fail_at = fail_at;
        EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr) << fail_at;
        EXPECT_EQ(heap.calls, fail_at);
        EXPECT_TRUE(heap.live.empty()) << fail_at;
        EXPECT_EQ(heap.bad_frees, 0);
    }
    heap = test_heap{};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(heap.sizes.size(), 3u);
    int32_t total = heap.sizes[0] + heap.sizes[1] + heap.sizes[2];
    EXPECT_GT(total, 26 * 1024);
    EXPECT_LT(total, 32 * 1024);
    xz_dec_end(s);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(heap.bad_frees, 0);
}

}  // namespace
