// Text and number parsers: character classes, argument splitting with
// quotes, comma lists, and the number and list readers with their edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub/parsers.h"

namespace {

// Checks the space and hex digit classes for each byte value, then a few bytes for their exact
// class.
TEST(CharClass, WhiteSpaceAndDigitsAreTheBytesTheParsersRelyOn)
{
    for (int b = 0; b < 256; b++) {
        // 0xa0 is the no-break space of Latin-1. Counting it as white space also affects UTF-8
        // text, as a SplitArgument case shows.
        bool space = (b >= 0x09 && b <= 0x0d) || b == 0x20 || b == 0xa0;
        bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
        EXPECT_EQ((char_class_table[b] & CHAR_CLASS_SPACE) != 0, space) << b;
        EXPECT_EQ((char_class_table[b] & (CHAR_CLASS_DIGIT | CHAR_CLASS_HEX_LETTER)) != 0, hex)
            << b;
    }
    // The upper half of the table follows Latin-1: a capital letter, a small one, and the
    // multiplication sign as punctuation. Comparing the whole entry shows that no other class bit
    // is set.
    EXPECT_EQ(char_class_table[0xc0], CHAR_CLASS_UPPER);
    EXPECT_EQ(char_class_table[0xdf], CHAR_CLASS_LOWER);
    EXPECT_EQ(char_class_table[0xd7], CHAR_CLASS_PUNCT);
    EXPECT_EQ(char_class_table[0x7f], CHAR_CLASS_CONTROL);
    EXPECT_EQ(char_class_table[0x85], 0);
}

TEST(SkipWhitespace, StopsAtTheFirstOtherByteOrTheEnd)
{
    const char empty[] = "";
    EXPECT_EQ(skip_whitespace(empty), empty);
    const char spaces[] = "   ";
    EXPECT_EQ(skip_whitespace(spaces), spaces + 3);
    // The 0xa0 byte is negative where char is signed, so the table must be indexed with the
    // unsigned value. The escape ends at the 'x', which is no hex digit.
    const char mixed[] = " \t\r\n\xa0x ";
    EXPECT_EQ(skip_whitespace(mixed), mixed + 5);
}

struct split_case {
    const char *text;
    const char *name;
    const char *value; // nullptr: no value
    const char *rest;  // where the next argument starts
};

class SplitArgument : public ::testing::TestWithParam<split_case> {};

// The splitter cuts by writing terminators into the text. Name, value and rest all point into the
// caller's buffer and live no longer than it does.
TEST_P(SplitArgument, CutsNameAndValueInPlace)
{
    const split_case &c = GetParam();
    // A writable copy of exactly the text and its terminator, since literals must not be modified.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    char *name, *value;
    char *rest = split_next_argument(text.data(), &name, &value);
    EXPECT_STREQ(name, c.name) << c.text;
    // A null value means that the argument had no usable '=', while "a=" gives an empty string.
    // Callers can tell the two apart.
    if (c.value)
        EXPECT_STREQ(value, c.value) << c.text;
    else
        EXPECT_EQ(value, nullptr) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
    // At the end of the text, rest points at the terminator and not past it, so a loop over the
    // arguments can stop there.
    EXPECT_LT(rest, text.data() + text.size());
}

// The first '=' divides, except at the very start, where it belongs to the name. Quotes protect
// blanks; they are removed around an argument or a value but stay when they stand inside a word.
// The byte 0xa0 is white space here, so the two-byte character c3 a0 is torn apart and the next
// argument starts at "y".
INSTANTIATE_TEST_SUITE_P(
    Parsers, SplitArgument,
    ::testing::Values(split_case{"a=b", "a", "b", ""}, split_case{"a==b", "a", "=b", ""},
                      split_case{"a=", "a", "", ""}, split_case{"=a", "=a", nullptr, ""},
                      split_case{"=a=b", "=a", "b", ""},
                      split_case{"a=\"b c\"", "a", "b c", ""},
                      split_case{"\"a b\"", "a b", nullptr, ""},
                      split_case{"a\"b c\"d", "a\"b c\"d", nullptr, ""},
                      split_case{"\"", "", nullptr, ""},
                      split_case{"\"a=b\" c", "a", "b", "c"},
                      split_case{"x\xc3\xa0y", "x\xc3", nullptr, "y"},
                      split_case{"a=b   next one", "a", "b", "next one"},
                      split_case{"quiet\tefi=debug", "quiet", nullptr, "efi=debug"}));

struct list_case {
    const char *list;
    const char *word;
    int contained;
};

class OptionList : public ::testing::TestWithParam<list_case> {};

TEST_P(OptionList, MatchesWholeElementsOnly)
{
    const list_case &c = GetParam();
    EXPECT_EQ(option_list_contains(c.list, c.word), c.contained) << c.list << " / " << c.word;
}

// A match must cover a whole element between commas and is case sensitive. Empty elements are
// passed over, and an empty word is not found even where the list ends in a comma.
INSTANTIATE_TEST_SUITE_P(Parsers, OptionList,
                         ::testing::Values(list_case{"nochunk,novamap", "novamap", 1},
                                           list_case{"nochunk,novamap", "nochunk", 1},
                                           list_case{"nochunk,novamap", "nova", 0},
                                           list_case{"novamapx", "novamap", 0},
                                           list_case{"Novamap", "novamap", 0},
                                           list_case{"", "novamap", 0},
                                           list_case{"a,,novamap", "novamap", 1},
                                           list_case{"novamap,", "novamap", 1},
                                           list_case{"debug,", "", 0}));

// A number in text, the base to read it in (0 takes it from the prefix), and where reading must
// stop.
struct unsigned_case {
    const char *text;
    unsigned base;
    uint64_t value;
    size_t end; // bytes used
};

class ParseUnsigned : public ::testing::TestWithParam<unsigned_case> {};

TEST_P(ParseUnsigned, ReadsDigitsOfTheBase)
{
    const unsigned_case &c = GetParam();
    char *end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
    // The end pointer is optional, and leaving it out does not change the value.
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
}

// With base 0, a leading 0 means octal, so "09" is 0 and stops before the 9. "0x" needs a hex
// digit after it: "0xg" reads only the "0" in base 0, but in base 16 the prefix is skipped and two
// characters are used. Signs and blanks are not accepted. 2^64 wraps to 0 with all 20 digits
// consumed.
INSTANTIATE_TEST_SUITE_P(
    Parsers, ParseUnsigned,
    ::testing::Values(unsigned_case{"0x1f", 0, 31, 4}, unsigned_case{"0X1Fz", 0, 31, 4},
                      unsigned_case{"017", 0, 15, 3}, unsigned_case{"09", 0, 0, 1},
                      unsigned_case{"0xg", 0, 0, 1}, unsigned_case{"FF", 0, 0, 0},
                      unsigned_case{"0xg", 16, 0, 2}, unsigned_case{"ff", 16, 255, 2},
                      unsigned_case{"0x10", 16, 16, 4}, unsigned_case{"-5", 0, 0, 0},
                      unsigned_case{" 5", 0, 0, 0}, unsigned_case{"1012", 2, 5, 3},
                      unsigned_case{"777", 8, 511, 3}, unsigned_case{"0", 0, 0, 1},
                      unsigned_case{"18446744073709551615", 10, ~0ull, 20},
                      unsigned_case{"18446744073709551616", 10, 0, 20}));

TEST(ParseSigned, NegatesTheLow32Bits)
{
    char *end;
    EXPECT_EQ(parse_signed("-5,", &end, 0), -5);
    EXPECT_STREQ(end, ",");
    EXPECT_EQ(parse_signed("-0x10", nullptr, 0), -16);
    // Values beyond the signed range are not limited but cut to 32 bits: 4294967295 becomes -1,
    // and 4294967301, which is 2^32 + 5, becomes 5.
    EXPECT_EQ(parse_signed("4294967295", nullptr, 0), -1);
    EXPECT_EQ(parse_signed("-2147483648", nullptr, 10), -2147483647 - 1);
    EXPECT_EQ(parse_signed("4294967301", nullptr, 10), 5);
}

struct size_case {
    const char *text;
    uint64_t value;
    size_t end;
};

class ParseSize : public ::testing::TestWithParam<size_case> {};

TEST_P(ParseSize, ShiftsBySuffix)
{
    const size_case &c = GetParam();
    char *end;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
}

// Each suffix step is a shift by 10 more bits, in either case of the letter. A shift past 64 bits
// loses the number: "16E" is 2^4 * 2^60 and gives 0. An unknown letter such as the X is left
// unread, so end stays at 1.
INSTANTIATE_TEST_SUITE_P(Parsers, ParseSize,
                         ::testing::Values(size_case{"4K", 4096, 2}, size_case{"3k", 3072, 2},
                                           size_case{"1g", 1ull << 30, 2},
                                           size_case{"0x10M", 16ull << 20, 5},
                                           size_case{"2T", 2ull << 40, 2},
                                           size_case{"1p", 1ull << 50, 2},
                                           size_case{"2E", 1ull << 61, 2},
                                           size_case{"16E", 0, 3}, size_case{"5X", 5, 1},
                                           size_case{"7", 7, 1}));

// The result is 0 for no number, 1 for a number alone, 2 for a number whose comma was consumed
// too, and 3 for one followed by a '-', which is left in place as the sign of a range.
struct item_case {
    const char *text;
    int result;
    INT32 value;
    const char *rest;
};

class ParseIntItem : public ::testing::TestWithParam<item_case> {};

TEST_P(ParseIntItem, ReadsOneNumberAndItsSeparator)
{
    const item_case &c = GetParam();
    // The cast is only sound because the parser moves the pointer and does not write to the text,
    // which is a literal.
    char *s = const_cast<char *>(c.text);
    // The start value shows whether anything was stored: empty text leaves it alone, while "x" and
    // "-" store 0 in spite of the result 0.
    INT32 value = 12345;
    EXPECT_EQ(parse_int_item(&s, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_STREQ(s, c.rest) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Parsers, ParseIntItem,
                         ::testing::Values(item_case{"12,x", 2, 12, "x"},
                                           item_case{"12-15", 3, 12, "-15"},
                                           item_case{"-7", 1, -7, ""},
                                           item_case{"-", 0, 0, ""},
                                           item_case{"x", 0, 0, "x"},
                                           item_case{"0x10;", 1, 16, ";"},
                                           item_case{"", 0, 12345, ""}));

// Both the pointer and the text it points to may be null. Without a place for the value the number
// is still read and reported, which lets a caller skip it.
TEST(ParseIntItem, NullTextReadsNothing)
{
    char *s = nullptr;
    EXPECT_EQ(parse_int_item(&s, nullptr), 0);
    EXPECT_EQ(parse_int_item(nullptr, nullptr), 0);
    char text[] = "9";
    s = text;
    EXPECT_EQ(parse_int_item(&s, nullptr), 1);
}

// n is the number of slots in the array including the count in slot 0, so at most n - 1 values are
// stored. With n = 0 the list is only counted.
struct int_list_case {
    const char *text;
    INT32 n;
    std::vector<INT32> ints; // ints[0] is the count
    const char *rest;
};

class ParseIntList : public ::testing::TestWithParam<int_list_case> {};

TEST_P(ParseIntList, StoresValuesAndCountsWhatTheListDescribes)
{
    const int_list_case &c = GetParam();
    // Exactly n slots (one for n = 0), so that a stray write hits the
    // sanitizer's red zone.
    std::vector<INT32> ints(c.n ? c.n : 1, -99);
    char *rest = parse_int_list(c.text, c.n, ints.data());
    // Compares only the slots the case names. The count in slot 0 can be higher than the number of
    // values stored.
    EXPECT_EQ(std::vector<INT32>(ints.begin(), ints.begin() + c.ints.size()), c.ints) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
}

// A range adds the numbers before its end, and the end is then read as an item of its own. "1-10"
// with 4 slots stores 1, 2 and 3, counts 9 and stops before the "10" because the array is full. A
// falling range such as "5-3" ends the list with nothing added. In "-2--1" the second minus marks
// the range and the third is a sign.
INSTANTIATE_TEST_SUITE_P(
    Parsers, ParseIntList,
    ::testing::Values(int_list_case{"1,2,3", 10, {3, 1, 2, 3}, ""},
                      int_list_case{"1-3,7", 10, {4, 1, 2, 3, 7}, ""},
                      int_list_case{"5-3", 10, {0}, "3"},
                      int_list_case{"1-1", 10, {1, 1}, ""},
                      int_list_case{"1-10", 4, {9, 1, 2, 3}, "10"},
                      int_list_case{"1,2", 1, {0}, "1,2"},
                      int_list_case{"1-3,7", 0, {4}, ""},
                      int_list_case{"-2--1,x", 10, {2, -2, -1}, "x"},
                      // Spans beyond 2^31 once wrapped the slot index into
                      // negative slots; the count now stops at the largest
                      // 32-bit value.
                      int_list_case{"5,0-2147483647,9", 4, {2147483647, 5, 0, 1},
                                    "2147483647,9"},
                      int_list_case{"-2147483648-2147483647", 3,
                                    {2147483647, -2147483647 - 1, -2147483647},
                                    "2147483647"},
                      int_list_case{"5,0-2147483647,9", 0, {2147483647}, ""}));

} // namespace
