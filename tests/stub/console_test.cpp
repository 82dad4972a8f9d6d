// Levelled messages (thresholds, prefixes, the 255-byte bound) and the
// batching UTF-8 to UTF-16 console writer.
#include <string>
#include <vector>

#include "stub_fixture.h"

namespace {

// The result and the printed text count differently: log_message returns the bytes of the message
// after its level mark, without the prefix or the added CR. "shown\n" gives 6 although the console
// receives "EFI stub: shown\r\n", and a filtered message gives 0 and prints nothing.
struct level_case {
    INT32 threshold;
    const char *fmt;
    const char *printed; // as UTF-8, CR LF as the console got them
    int result;
};

class LogLevels : public StubTest, public ::testing::WithParamInterface<level_case> {};

TEST_P(LogLevels, FilterAndPrefixByLevel)
{
    const level_case &c = GetParam();
    log_threshold = c.threshold;
    EXPECT_EQ(log_message(c.fmt), c.result);
    EXPECT_EQ(fake_console_utf8(), c.printed);
}

// A message shows when its level is below the threshold: at 4 an error passes and a warning does
// not. Text without a level and continuations print at any threshold tried here, without the
// prefix. The digits 8 and 9 are no levels, so their SOH byte stays in the text and is counted.
// The literals are split after "\x01" because the hex escape would otherwise swallow the digit.
INSTANTIATE_TEST_SUITE_P(
    Console, LogLevels,
    ::testing::Values(
        level_case{7, LOG_DEBUG "DEBUG: hidden\n", "", 0},
        level_case{7, LOG_INFO "shown\n", "EFI stub: shown\r\n", 6},
        level_case{4, LOG_WARN "WARNING: hidden\n", "", 0},
        level_case{4, LOG_ERR "ERROR: shown\n", "EFI stub: ERROR: shown\r\n", 13},
        level_case{4, "no level\n", "no level\r\n", 9},
        level_case{10, LOG_DEBUG "DEBUG: shown", "EFI stub: DEBUG: shown", 12},
        level_case{0, LOG_CONT "continued\n", "continued\r\n", 10},
        level_case{0, LOG_SOH "0level zero", "", 0},
        level_case{7, LOG_SOH "8text", "\x01" "8text", 6},
        level_case{7, LOG_SOH "9", "\x01" "9", 2}));

TEST_F(StubTest, MessageOf255BytesFits)
{
    std::string text(255, 'x');
    // The prefix is outside the bound: 255 bytes of text still fit with "EFI stub: " in front.
    EXPECT_EQ(log_message(LOG_INFO "%s", text.c_str()), 255);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: " + text);
}

TEST_F(StubTest, LongerMessageIsCutAt255BytesAndFlagged)
{
    std::string text(300, 'y');
    // A cut message returns -1 instead of its length, though the first 255 bytes and the notice
    // are printed.
    EXPECT_EQ(log_message(LOG_INFO "%s", text.c_str()), -1);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: " + std::string(255, 'y') + "[Message truncated]\r\n");
}

TEST_F(StubTest, CutThroughACharacterPrintsItsBytesAsUnits)
{
    std::string text(254, 'a');
    // 254 letters and a two-byte character are 256 bytes, so the cut keeps the lead byte and loses
    // the one after it.
    EXPECT_EQ(log_message("%s\xc3\xa9", text.c_str()), -1);
    std::u16string expected(254, u'a');
    expected += u'\xc3';
    expected += u"[Message truncated]\r\n";
    // Compared as UTF-16, since fake_console_utf8 would turn the single unit 0xC3 into two bytes.
    EXPECT_EQ(fake_fw().console, expected);
}

TEST_F(StubTest, MessageArgumentsAreFormatted)
{
    // The 26 bytes are "ERROR: " (7), "code " (5), "-3 " (3), the address (10) and the line feed.
    EXPECT_EQ(log_message(LOG_ERR "ERROR: %s %d 0x%lx\n", "code", -3, 0x80000009u), 26);
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: code -3 0x80000009\r\n");
}

struct writer_case {
    const char *name;
    std::string text;
    std::vector<std::u16string> batches;
};

class ConsoleWriter : public StubTest, public ::testing::WithParamInterface<writer_case> {};

TEST_P(ConsoleWriter, ConvertsAndBatches)
{
    const writer_case &c = GetParam();
    console_write_utf8(c.text.c_str());
    // Compares how the text was split into OutputString calls as well as the text itself.
    EXPECT_EQ(fake_fw().batches, c.batches) << c.name;
}

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list);
}

// A batch closes at 126 units, so 127 letters split into 126 and 1. A line feed counts as two: 124
// letters, CR and LF fill a batch. A surrogate pair is not split, so 125 letters and a pair go out
// as 127 units. Bytes that are not valid UTF-8, such as overlong forms or encoded surrogates, each
// become one unit of the same value.
INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleWriter,
    ::testing::Values(
        writer_case{"line feed", "a\nb", {units({0x61, 0x0d, 0x0a, 0x62})}},
        writer_case{"empty", "", {}},
        writer_case{"126 bytes", std::string(126, 'x'), {std::u16string(126, u'x')}},
        writer_case{"127 bytes", std::string(127, 'x'), {std::u16string(126, u'x'), u"x"}},
        writer_case{"line feed at the edge",
                    std::string(124, 'x') + "\ny",
                    {std::u16string(124, u'x') + u"\r\n", u"y"}},
        writer_case{"pair at the edge",
                    std::string(125, 'x') + "\xf0\x9f\x98\x80" "y",
                    {std::u16string(125, u'x') + u"\xd83d\xde00", u"y"}},
        writer_case{"carriage return kept", "\r\n", {units({0x0d, 0x0d, 0x0a})}},
        writer_case{"two and three bytes", "\xc3\xa9\xe2\x82\xac", {units({0xe9, 0x20ac})}},
        writer_case{"stray continuation", "\x41\x80\x42", {units({0x41, 0x80, 0x42})}},
        writer_case{"overlong", "\xc0\x80", {units({0xc0, 0x80})}},
        writer_case{"encoded surrogate", "\xed\xa0\x80", {units({0xed, 0xa0, 0x80})}},
        writer_case{"above U+10FFFF", "\xf4\x90\x80\x80", {units({0xf4, 0x90, 0x80, 0x80})}},
        writer_case{"U+10FFFF", "\xf4\x8f\xbf\xbf", {units({0xdbff, 0xdfff})}},
        writer_case{"broken sequence", "\xe2\x82Z", {units({0xe2, 0x82, 0x5a})}},
        writer_case{"five-byte lead", "\xf8\x88\x80\x80\x80",
                    {units({0xf8, 0x88, 0x80, 0x80, 0x80})}},
        writer_case{"lead at the end", "a\xc3", {units({0x61, 0xc3})}}));

} // namespace
