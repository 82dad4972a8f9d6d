// The bounded formatter: every directive's field layout, 64-bit digits, the
// UTF-16 conversions with their byte-counted precision, and the buffer bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "stub/format.h"

namespace {

// Formats into a buffer with a guard zone behind `size` bytes and checks that
// nothing was stored there.
struct bounded_output {
    // Sizes passed to run_format must not exceed this. The largest one used, 256, leaves a guard
    // zone of 44 bytes.
    char bytes[300];
    // The return value of format, which counts the whole text and can therefore be larger than the
    // buffer.
    int length;
};

template <typename... Args>
bounded_output run_format(UINT32 size, const char *fmt, Args... args)
{
    bounded_output out;
    // 0x7e is '~', a character that none of the formats or arguments here produce. It is also
    // positive whether char is signed or not, so the comparison below works on either kind of
    // platform.
    std::memset(out.bytes, 0x7e, sizeof(out.bytes));
    out.length = format(out.bytes, size, fmt, args...);
    // With a size of 0 the check covers the whole array, so not even a terminator may be stored.
    for (size_t i = size; i < sizeof(out.bytes); i++)
        EXPECT_EQ(out.bytes[i], 0x7e) << "stored at " << i << " past a buffer of " << size;
    return out;
}

template <typename... Args> std::string formatted(const char *fmt, Args... args)
{
    bounded_output out = run_format(256, fmt, args...);
    // A length below the buffer size means that nothing was cut off, so callers can compare the
    // complete text.
    EXPECT_LT(out.length, 256);
    // This holds only for text without an embedded zero byte. ZeroCharacterIsStoredAndCounted
    // therefore calls run_format directly.
    EXPECT_EQ(std::strlen(out.bytes), static_cast<size_t>(out.length)) << fmt;
    return std::string(out.bytes);
}

// A format with the one argument it is given. The value is passed as a plain int, whatever
// directive reads it.
struct int_case {
    const char *fmt;
    int value;
    const char *expected;
};

class IntegerDirective : public ::testing::TestWithParam<int_case> {};

TEST_P(IntegerDirective, LaysOutTheField)
{
    const int_case &c = GetParam();
    EXPECT_EQ(formatted(c.fmt, c.value), c.expected) << c.fmt << " of " << c.value;
}

// A precision switches zero padding off, so "%08.3d" of 5 is "005" behind five spaces. A prefix
// counts towards the width: "%#06x" of 31 is "0x" and four digits. Unlike the C library, "%#x" of
// 0 keeps its "0x". The h and hh lengths keep the low bits: 0x180 becomes 0x80, which is -128
// signed and 128 unsigned. "%p" has eight digits unless a precision says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Formatter, IntegerDirective,
    ::testing::Values(
        int_case{"%#x", 0, "0x0"}, int_case{"%#.0x", 0, ""}, int_case{"%#5x", 0, "  0x0"},
        int_case{"%#X", 255, "0XFF"}, int_case{"%-#8x", 255, "0xff    "},
        int_case{"%#06x", 31, "0x001f"}, int_case{"%05d", -42, "-0042"},
        int_case{"%08.3d", 5, "     005"}, int_case{"%-08d", 5, "5       "},
        int_case{"%.0d", 0, ""}, int_case{"%5.0d", 0, "     "}, int_case{"%+.0d", 0, "+"},
        int_case{"%.0hhu", 0, ""}, int_case{"%.0hhu", 511, "255"},
        int_case{"%hhd", 0x180, "-128"}, int_case{"%hhu", 0x180, "128"},
        int_case{"%hd", 0x18000, "-32768"}, int_case{"%hu", 0x18000, "32768"},
        int_case{"%ld", -1, "-1"}, int_case{"%u", -1, "4294967295"},
        int_case{"%d", -2147483647 - 1, "-2147483648"},
        int_case{"%p", 0x12, "00000012"}, int_case{"%#p", 0x12, "0x00000012"},
        int_case{"%010p", 0x12, "0000000012"}, int_case{"%10p", 0x12, "  00000012"},
        int_case{"%#010p", 0x12, "0x00000012"}, int_case{"%.2p", 0x12, "12"},
        int_case{"%.0p", 0, ""}, int_case{"%llp", 0x12, "00000012"},
        int_case{"%#o", 8, "010"}, int_case{"%#o", 0, "0"}, int_case{"%#.0o", 0, "0"},
        int_case{"%#.5o", 8, "00010"}, int_case{"%+d", 5, "+5"}, int_case{"% d", 5, " 5"},
        int_case{"%+ d", 5, "+5"}, int_case{"%+u", 5, "5"}, int_case{"%#d", 5, "5"},
        int_case{"%c", 0x141, "A"}, int_case{"%3c", 'z', "  z"}, int_case{"%-3c|", 'z', "z  |"},
        int_case{"%x", 0x7fffffff, "7fffffff"}, int_case{"%X", 0xabcdef, "ABCDEF"},
        int_case{"%o", 0777, "777"}, int_case{"100%%", 0, "100%"}));

// The star argument comes before the value in the call, as it does in printf.
struct star_case {
    const char *fmt;
    int star;
    int value;
    const char *expected;
};

class StarDirective : public ::testing::TestWithParam<star_case> {};

TEST_P(StarDirective, TakesWidthOrPrecisionFromTheArguments)
{
    const star_case &c = GetParam();
    EXPECT_EQ(formatted(c.fmt, c.star, c.value), c.expected) << c.fmt;
}

// A negative width means left alignment in its absolute value. A negative precision counts as none
// at all, so the zero flag applies again and "%05.*d" with -1 gives "00042".
INSTANTIATE_TEST_SUITE_P(Formatter, StarDirective,
                         ::testing::Values(star_case{"%*d", -5, 42, "42   "},
                                           star_case{"%*d", 5, 42, "   42"},
                                           star_case{"%.*d", -1, 42, "42"},
                                           star_case{"%05.*d", -1, 42, "00042"},
                                           star_case{"%.*d", 4, 42, "0042"}));

struct string_case {
    const char *fmt;
    const char *text;
    const char *expected;
};

class StringDirective : public ::testing::TestWithParam<string_case> {};

TEST_P(StringDirective, CopiesUpToThePrecision)
{
    const string_case &c = GetParam();
    EXPECT_EQ(formatted(c.fmt, c.text), c.expected) << c.fmt;
}

// A null pointer prints "(null)" whole or not at all: it needs six characters, so a precision of 5
// gives nothing and 6 gives all of it. The zero flag pads strings with spaces.
INSTANTIATE_TEST_SUITE_P(
    Formatter, StringDirective,
    ::testing::Values(string_case{"%05s", "ab", "   ab"}, string_case{"%5.1s", "ab", "    a"},
                      string_case{"%-4s|", "ab", "ab  |"}, string_case{"%+#s", "ab", "ab"},
                      string_case{"%s", nullptr, "(null)"}, string_case{"%.5s", nullptr, ""},
                      string_case{"%.6s", nullptr, "(null)"},
                      string_case{"%8s", nullptr, "  (null)"},
                      string_case{"%ls", nullptr, "(null)"},
                      string_case{"%.3ls", nullptr, ""}));

TEST(Formatter, SixtyFourBitValuesInEveryBase)
{
    // The 32-bit argument in front checks that the 64-bit one after it is fetched from the right
    // place.
    EXPECT_EQ(formatted("%d %llu", 1, ~0ull), "1 18446744073709551615");
    // The lowest 64-bit value has no positive counterpart, so its digits must come from the
    // unsigned magnitude 2^63.
    EXPECT_EQ(formatted("%lld", static_cast<long long>(1ull << 63)), "-9223372036854775808");
    // 21 octal digits cover 63 bits, and the one bit left over gives the leading 1.
    EXPECT_EQ(formatted("%llo", ~0ull), "1" + std::string(21, '7'));
    EXPECT_EQ(formatted("%llx|%llX", 0x0123456789abcdefull, 0xfedcba9876543210ull),
              "123456789abcdef|FEDCBA9876543210");
    EXPECT_EQ(formatted("%lli", -5ll), "-5");
}

// The base-10000 groups with their carries, against the host's own printf.
TEST(Formatter, DecimalGroupsCarryLikeADivision)
{
    // The values lie on both sides of the places where a carry can go wrong: the decimal groups
    // (9999 and 10000, 99999999 and 100000000) and the 16-bit pieces of the number (2^16, 2^32 and
    // 2^48).
    const unsigned long long values[] = {
        0, 9, 9999, 10000, 65535, 65536, 99999999, 100000000, 4294967295ull, 4294967296ull,
        281474976710655ull, 281474976710656ull, 9999999999999999ull, 10000000000000000ull,
        10000000000000000000ull, 12345678901234567890ull, 0xffff0000ffff0000ull,
        0x0000ffff0000ffffull, 18446744073709551615ull};
    for (unsigned long long v : values) {
        char expected[32];
        std::snprintf(expected, sizeof(expected), "%llu", v);
        EXPECT_EQ(formatted("%llu", v), expected);
    }
}

TEST(Formatter, ZeroCharacterIsStoredAndCounted)
{
    bounded_output out = run_format(8, "a%cb", 0);
    EXPECT_EQ(out.length, 3);
    // Compares four bytes, the three counted ones and the terminator. A string comparison would
    // stop at the stored zero after the 'a'.
    EXPECT_EQ(std::memcmp(out.bytes, "a\0b\0", 4), 0);
}

struct unsupported_case {
    const char *fmt;
};

class UnsupportedDirective : public ::testing::TestWithParam<unsupported_case> {};

// Output stops at the first directive the formatter does not know. The "ab" before it stays and is
// terminated, while the text after it is neither stored nor counted.
TEST_P(UnsupportedDirective, EndsTheWholeOutput)
{
    bounded_output out = run_format(64, GetParam().fmt, 7, 8);
    EXPECT_EQ(out.length, 2) << GetParam().fmt;
    EXPECT_STREQ(out.bytes, "ab");
}

// Besides unknown letters, these are a percent sign with a width or flag, length modifiers that do
// not combine, and formats that end in the middle of a directive.
INSTANTIATE_TEST_SUITE_P(Formatter, UnsupportedDirective,
                         ::testing::Values(unsupported_case{"ab%5%cd"}, unsupported_case{"ab%kcd"},
                                           unsupported_case{"ab%hlxcd"},
                                           unsupported_case{"ab%zucd"},
                                           unsupported_case{"ab%jdcd"},
                                           unsupported_case{"ab%Lfcd"},
                                           unsupported_case{"ab%lllxcd"},
                                           unsupported_case{"ab%-%"}, unsupported_case{"ab%"},
                                           unsupported_case{"ab%08.3l"}));

// 'A', U+00E9, U+20AC, U+1F600, 'B': 1 + 2 + 3 + 4 + 1 = 11 bytes.
const CHAR16 mixed_text[] = {'A', 0xe9, 0x20ac, 0xd83d, 0xde00, 'B', 0};
// The literal is split before the B because a hexadecimal escape takes every hex digit that
// follows, and B is one.
const char mixed_utf8[] = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "B";

TEST(Formatter, WidePrecisionCountsUtf8BytesAndNeverSplitsACharacter)
{
    // Bytes kept for each precision from 0 to 11.
    const size_t kept[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11};
    // A precision of 2 would end inside the two-byte character, so only the 'A' is kept. From 6 to
    // 9 the four-byte character does not fit, and the text stays at 6 bytes.
    for (int precision = 0; precision <= 11; precision++)
        EXPECT_EQ(formatted("%.*ls", precision, mixed_text), std::string(mixed_utf8, kept[precision]))
            << "precision " << precision;
    // The width counts bytes too: 15 - 11 leaves 4 spaces. The next line shows that the zero flag
    // does not change them into zeros.
    EXPECT_EQ(formatted("%15ls", mixed_text), "    " + std::string(mixed_utf8));
    EXPECT_EQ(formatted("%015ls", mixed_text), "    " + std::string(mixed_utf8));
    EXPECT_EQ(formatted("%-13ls|", mixed_text), std::string(mixed_utf8) + "  |");
}

// UTF-16 text that may hold unpaired surrogates, with a byte precision where -1 means no limit.
struct surrogate_case {
    std::u16string text;
    int precision;
    const char *expected;
};

class WideSurrogates : public ::testing::TestWithParam<surrogate_case> {};

TEST_P(WideSurrogates, PairsJoinAndLoneHalvesBecomeReplacementCharacters)
{
    const surrogate_case &c = GetParam();
    std::u16string text = c.text;
    EXPECT_EQ(formatted("%.*ls", c.precision, reinterpret_cast<const CHAR16 *>(text.c_str())),
              c.expected);
}

// A lone half becomes U+FFFD, three bytes long. A high half is only begun while four bytes remain,
// the size of a complete pair, so with precision 4 the text "A", 0xd800, "B" ends after the 'A',
// although the replacement would fit. A lone low half needs just its three bytes.
INSTANTIATE_TEST_SUITE_P(
    Formatter, WideSurrogates,
    ::testing::Values(surrogate_case{u"A\xd83d\xde00", 4, "A"},
                      surrogate_case{u"A\xd83d\xde00", 5, "A\xf0\x9f\x98\x80"},
                      surrogate_case{u"A\xd800" u"B", 4, "A"},
                      surrogate_case{u"A\xd800" u"B", 5, "A\xef\xbf\xbd" "B"},
                      surrogate_case{u"A\xdc00" u"B", 4, "A\xef\xbf\xbd"},
                      surrogate_case{u"\xdc00\xd800", -1, "\xef\xbf\xbd\xef\xbf\xbd"},
                      surrogate_case{u"\xd800", -1, "\xef\xbf\xbd"}));

TEST(Formatter, WideCharacter)
{
    EXPECT_EQ(formatted("%lc", 0xe9), "\xc3\xa9");
    EXPECT_EQ(formatted("%lc", 0xd800), "\xef\xbf\xbd");
    // A zero wide character adds nothing, whereas "%c" stores and counts the zero byte.
    EXPECT_EQ(formatted("%lc", 0), "");
    // The precision does not apply to a single wide character: all three bytes appear in spite of
    // the 1.
    EXPECT_EQ(formatted("%.1lc", 0x20ac), "\xe2\x82\xac");
    EXPECT_EQ(formatted("%5lc", 0x20ac), "  \xe2\x82\xac");
}

TEST(Formatter, WideTextCutAtTheBufferEndLeavesNoHalfCharacter)
{
    const CHAR16 a_euro[] = {'A', 0x20ac, 0};
    // The text takes 1 + 3 bytes and a terminator, one more than the buffer has. The euro sign is
    // dropped whole, with the terminator right after the 'A', but the length still counts its
    // three bytes.
    bounded_output four = run_format(4, "%ls", a_euro);
    EXPECT_EQ(four.length, 4);
    EXPECT_EQ(four.bytes[0], 'A');
    EXPECT_EQ(four.bytes[1], 0);

    bounded_output five = run_format(5, "%ls", a_euro);
    EXPECT_EQ(five.length, 4);
    EXPECT_STREQ(five.bytes, "A\xe2\x82\xac");

    const CHAR16 e_acute[] = {0xe9, 0};
    // Two bytes and a terminator do not fit into 2, so the buffer holds an empty string.
    bounded_output two = run_format(2, "%ls", e_acute);
    EXPECT_EQ(two.length, 2);
    EXPECT_STREQ(two.bytes, "");
}

TEST(Formatter, StoresOnlyInsideTheBufferAndCountsTheRest)
{
    // A size of 0 leaves no room even for the terminator, yet the length is still worked out. This
    // lets a caller measure a text first.
    bounded_output none = run_format(0, "%s", "hello world");
    EXPECT_EQ(none.length, 11);
    EXPECT_EQ(none.bytes[0], 0x7e);

    bounded_output one = run_format(1, "%s", "hello world");
    EXPECT_EQ(one.length, 11);
    EXPECT_EQ(one.bytes[0], 0);

    bounded_output five = run_format(5, "hello %s", "world");
    EXPECT_EQ(five.length, 11);
    EXPECT_STREQ(five.bytes, "hell");

    // Padding is bounded like any other output: 20 columns and the bar count 21, of which five
    // spaces and the terminator are stored.
    bounded_output padded = run_format(6, "%20d|", 7);
    EXPECT_EQ(padded.length, 21);
    EXPECT_STREQ(padded.bytes, "     ");
}

} // namespace
