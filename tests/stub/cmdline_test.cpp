// The command line from the load options (UTF-16 to UTF-8, the 1023-byte
// bound and its cut at white space) and the parse of the stub's options.
#include <cstring>
#include <string>
#include <vector>

#include "stub/firmware.h"
#include "stub_fixture.h"

namespace {

// Load options in a heap block of exactly their size, so that reading past
// LoadOptionsSize trips the sanitizer.
struct load_options {
    // The image's LoadOptions points into this vector, so the struct has to outlive the
    // conversion; a copy would still point at the source's units.
    std::vector<CHAR16> units;
    EFI_LOADED_IMAGE_PROTOCOL image{};

    load_options(const std::u16string &text, UINT32 size_bytes)
        : units(text.begin(), text.end())
    {
        // Rounds up to whole units: 5 bytes give 3 units, so an odd size is still backed by
        // memory. A size beyond the text appends zero units, a smaller one drops the tail, and
        // u"quiet" with 10 bytes has no terminator at all.
        units.resize((size_bytes + 1) / 2);
        image.LoadOptionsSize = size_bytes;
        image.LoadOptions = size_bytes ? units.data() : nullptr;
    }
};

// The expected size counts the terminating NUL, so "quiet" goes with 6. Options with a NUL inside
// need the length constructor of u16string, because a plain literal would end at that NUL.
struct conversion_case {
    const char *name;
    std::u16string options;
    int size_bytes; // -1: the text's units, no terminator
    std::string line;
    UINT32 size;
    std::string message; // what the console shows, "" for nothing
};

class LoadOptionsConversion : public StubTest,
                              public ::testing::WithParamInterface<conversion_case> {};

TEST_P(LoadOptionsConversion, MakesABoundedUtf8Line)
{
    const conversion_case &c = GetParam();
    // The load options are measured in bytes, hence two for each UTF-16 unit.
    UINT32 size_bytes = c.size_bytes < 0 ? c.options.size() * 2 : c.size_bytes;
    load_options options(c.options, size_bytes);
    UINT32 size = 0;
    char *line = load_options_to_cmdline(&options.image, &size);
    ASSERT_NE(line, nullptr) << c.name;
    // This comparison stops at the first NUL, so the size needs its own check: in one case the
    // readable text is "ab" while the reported size is 6.
    EXPECT_EQ(std::string(line), c.line) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(fake_console_utf8(), c.message) << c.name;

    const fake_pool_block *block = fake_pool_info(line);
    ASSERT_NE(block, nullptr);
    // The reported size must be that of the pool block itself, which the caller owns and gives
    // back with FreePool.
    EXPECT_EQ(block->size, c.size);
    EXPECT_EQ(block->type, EfiLoaderData);
    system_table->BootServices->FreePool(line);
}

// The alphabet wraps after 26 letters. All are ASCII, so n units become n bytes of UTF-8 and the
// cases can count in either.
std::u16string letters(size_t n)
{
    std::u16string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(u'a' + i % 26);
    return s;
}

// Casts unit by unit, which gives the right UTF-8 for ASCII input alone; wider characters are
// spelled out as bytes in the cases.
std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

// Replaces a letter instead of inserting, so the length stays n and at must be below n. For 1100
// and 500 the text is 500 letters, a space and 599 letters.
std::u16string with_space_at(size_t n, size_t at)
{
    std::u16string s = letters(n);
    s[at] = u' ';
    return s;
}

// The count leaves out the terminator: a line cut to 500 bytes has size 501.
std::string truncated(int bytes)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(bytes) +
           " bytes\r\n";
}

// The bound is 1023 bytes plus the NUL. 1021 letters and a two-byte character make 1023 and stay;
// 1022 units and the same character make 1024, so the line goes back to the space at 10. A space
// inside quotes is no place to cut: with the quotes closed after 5 bytes, the space at 605 is
// taken, and with an open quote the line ends up empty. The widths 2, 3, 4 and 3 (a lone low
// surrogate becomes U+FFFD) plus the NUL give 13.
INSTANTIATE_TEST_SUITE_P(
    Cmdline, LoadOptionsConversion,
    ::testing::Values(
        conversion_case{"no options", u"", 0, "", 1, ""},
        conversion_case{"terminated", std::u16string(u"quiet\0junk", 10), -1, "quiet", 6, ""},
        conversion_case{"line feed ends", u"a b\r\nc", -1, "a b\r", 5, ""},
        conversion_case{"odd size", u"abc", 5, "ab", 3, ""},
        conversion_case{"1023 bytes stay whole", letters(1023), -1, narrow(letters(1023)), 1024,
                        ""},
        conversion_case{"cut at the space", with_space_at(1100, 500), -1,
                        narrow(letters(500)), 501, truncated(500)},
        conversion_case{"no space to cut at", letters(1100), -1, "", 1, truncated(0)},
        conversion_case{"spaces only in quotes",
                        u"\"" + with_space_at(1100, 300), -1, "", 1, truncated(0)},
        conversion_case{"quotes closed before the space",
                        u"\"a b\"" + with_space_at(1100, 600), -1,
                        narrow(u"\"a b\"" + letters(600)), 606, truncated(605)},
        conversion_case{"two-byte character reaches 1024",
                        with_space_at(1022, 10) + u"\u00e9", -1, narrow(letters(10)), 11,
                        truncated(10)},
        conversion_case{"1021 bytes and a two-byte character",
                        letters(1021) + u"\u00e9", -1, narrow(letters(1021)) + "\xc3\xa9", 1024,
                        ""},
        conversion_case{"character widths", u"\u00e9\u20ac\U0001f600\xdc00", -1,
                        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", 13, ""},
        conversion_case{"high surrogate as the last unit", u"ab\xd800", -1, "ab", 3, ""},
        conversion_case{"lone high surrogate before the end", std::u16string(u"ab\xd800\0", 4),
                        -1, "ab", 6, ""},
        conversion_case{"lone high surrogate before a letter", u"a\xd800" u"b", -1,
                        "a\xef\xbf\xbd" "b", 6, ""}));

TEST_F(StubTest, LoadOptionsAreMeasuredBeforeConversion)
{
    load_options options(u"quiet", 10);
    UINT32 size = 0;
    char *line = load_options_to_cmdline(&options.image, &size);
    ASSERT_EQ(fake_measurements.size(), 1u);
    // The cast to 32 bits compiles where pointers are no wider than that, so the tests need a
    // 32-bit build.
    EXPECT_EQ(fake_measurements[0].address, reinterpret_cast<UINT32>(options.units.data()));
    // Ten bytes are the raw UTF-16 options; the converted line would have been 6 with its NUL.
    EXPECT_EQ(fake_measurements[0].size, 10u);
    EXPECT_EQ(fake_measurements[0].index, 1u);
    system_table->BootServices->FreePool(line);

    load_options none(u"", 0);
    line = load_options_to_cmdline(&none.image, &size);
    // The count stays at one, so empty options add no measurement.
    EXPECT_EQ(fake_measurements.size(), 1u);
    system_table->BootServices->FreePool(line);
}

TEST_F(StubTest, MissingLoadOptionsGiveAnEmptyLine)
{
    EFI_LOADED_IMAGE_PROTOCOL image{};
    // A size of 8 with a null pointer: the pointer decides, and the result is an empty line of
    // size 1 instead of a read through null.
    image.LoadOptionsSize = 8;
    UINT32 size = 0;
    char *line = load_options_to_cmdline(&image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(size, 1u);
    system_table->BootServices->FreePool(line);
}

TEST_F(StubTest, ConversionWithoutMemoryGivesNoLine)
{
    load_options options(u"quiet", 10);
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    // An arbitrary start value, so that a write to the size on the failure path would show.
    UINT32 size = 77;
    EXPECT_EQ(load_options_to_cmdline(&options.image, &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(fake_console_utf8(), "");
}

// Holds all the options at once, so a case also catches an option that changes something it should
// not.
struct option_state {
    INT32 threshold;
    // The cases fill these by position: {7, 1, 1, 0, 0, 0, 0} is threshold 7 with nokaslr and
    // efi_flag0 set.
    UINT8 nokaslr, efi_flag0, noinitrd, nochunk, novamap, pci_dma;
    bool operator==(const option_state &) const = default;
};

std::ostream &operator<<(std::ostream &os, const option_state &s)
{
    // The casts to int matter because UINT8 is a character type to a stream and would print as an
    // unreadable byte.
    return os << "{threshold " << s.threshold << ", nokaslr " << int(s.nokaslr) << ", flag0 "
              << int(s.efi_flag0) << ", noinitrd " << int(s.noinitrd) << ", nochunk "
              << int(s.nochunk) << ", novamap " << int(s.novamap) << ", pci_dma "
              << int(s.pci_dma) << "}";
}

// The order must follow the declaration of option_state, since the values are matched by position
// and a swap of two flags would still compile.
option_state current_options()
{
    return {log_threshold, opt_nokaslr, opt_efi_flag0, opt_noinitrd,
            opt_nochunk,   opt_novamap, opt_disable_early_pci_dma};
}

struct parse_case {
    const char *line;
    option_state after;
};

// Every case starts from opt_nokaslr 0 and opt_efi_flag0 1, the opposite of
// what the options write, so that each effect shows.
const option_state start = {7, 0, 1, 0, 0, 0, 0};

class BootOptions : public StubTest, public ::testing::WithParamInterface<parse_case> {};

TEST_P(BootOptions, SetTheFlags)
{
    const parse_case &c = GetParam();
    // The parser writes globals, so the starting values are put in place before it runs. The four
    // other flags are not set here and have to be zero already.
    log_threshold = start.threshold;
    opt_nokaslr = start.nokaslr;
    opt_efi_flag0 = start.efi_flag0;
    std::string line = c.line;
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_options(), c.after) << "line: " << c.line;
    // The parser gets the buffer of a separate string, which makes a change to it visible against
    // the literal.
    EXPECT_EQ(line, c.line) << "the parse must leave the line alone";
    EXPECT_EQ(fake_console_utf8(), "");
}

// Later options win: "quiet efi=debug" ends at 10, the reverse order at 4. An "efi=" with an empty
// value clears efi_flag0 while a bare "efi" does not, and efi=debug also clears an earlier
// nochunk. In one list no_disable_early_pci_dma beats disable_early_pci_dma even when it comes
// first. A "--", quoted or not, ends the parse, but "--=x" does not. Names match whole and in
// lower case.
INSTANTIATE_TEST_SUITE_P(
    Cmdline, BootOptions,
    ::testing::Values(
        parse_case{"", start},
        parse_case{"   ", start},
        parse_case{"nokaslr", {7, 1, 1, 0, 0, 0, 0}},
        parse_case{"NOKASLR", start},
        parse_case{"quiet", {4, 0, 1, 0, 0, 0, 0}},
        parse_case{"quiet=0", {4, 0, 1, 0, 0, 0, 0}},
        parse_case{"noinitrd=yes", {7, 0, 1, 1, 0, 0, 0}},
        parse_case{"efi", start},
        parse_case{"efi=", {7, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=nochunk", {7, 0, 0, 0, 1, 0, 0}},
        parse_case{"efi=novamap efi=nochunk", {7, 0, 0, 0, 1, 1, 0}},
        parse_case{"efi=nochunk efi=debug", {10, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=no_disable_early_pci_dma,disable_early_pci_dma", {7, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=disable_early_pci_dma efi=debug", {10, 0, 0, 0, 0, 0, 1}},
        parse_case{"efi=disable_early_pci_dma efi=no_disable_early_pci_dma",
                   {7, 0, 0, 0, 0, 0, 0}},
        parse_case{"quiet efi=debug", {10, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=debug quiet", {4, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=novamapx,Novamap,nova", {7, 0, 0, 0, 0, 0, 0}},
        parse_case{"efi=\"debug,novamap\"", {10, 0, 0, 0, 0, 1, 0}},
        parse_case{"-- quiet", start},
        parse_case{"--=x quiet", {4, 0, 1, 0, 0, 0, 0}},
        parse_case{"\"--\" quiet", start},
        parse_case{"efi=debug -- quiet noinitrd", {10, 0, 0, 0, 0, 0, 0}},
        parse_case{"root=/dev/vda console=ttyAMA0 quiet", {4, 0, 1, 0, 0, 0, 0}},
        parse_case{"\tnoinitrd  nokaslr\t", {7, 1, 1, 1, 0, 0, 0}}));

TEST_F(StubTest, VideoOptionIsHandedOnOnlyForEfifb)
{
    EXPECT_EQ(parse_boot_options("video=efifb:list video=vesafb:x video video=efifb "
                                 "video=efifb: video=\"efifb:mode=2\""),
              EFI_SUCCESS);
    // Three of the six get through, with the "efifb:" prefix removed: "list", the empty text after
    // a bare "efifb:", and the quoted "mode=2". Without the colon nothing is handed on.
    EXPECT_EQ(fake_video_options, (std::vector<std::string>{"list", "", "mode=2"}));
}

TEST_F(StubTest, OnlyTheFirst1023BytesAreParsed)
{
    // 1017 filler bytes and the 6 of " quiet" are exactly 1023.
    std::string fits = std::string(1017, 'x') + " quiet";
    ASSERT_EQ(fits.size(), 1023u);
    EXPECT_EQ(parse_boot_options(fits.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 4);

    // Back to 7, or the 4 left by the first parse would hide whether the second one took effect.
    log_threshold = 7;
    // One filler byte more pushes the final "t" out of the bound, and the remaining "quie" is no
    // option.
    std::string beyond = std::string(1018, 'x') + " quiet";
    EXPECT_EQ(parse_boot_options(beyond.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 7);
}

TEST_F(StubTest, NullLineAllocatesNothing)
{
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    // Null is accepted as having no options, and it is answered before the working buffer is
    // allocated.
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), 0u);
}

TEST_F(StubTest, ParseWithoutMemoryReturnsThePoolStatus)
{
    fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet"), EFI_OUT_OF_RESOURCES);
    // The unchanged threshold shows that nothing was parsed before the allocation failed.
    EXPECT_EQ(log_threshold, 7);
}

TEST_F(StubTest, ConvertedLineFeedsTheParser)
{
    // Six units with the NUL among them, 12 bytes; the NUL ends the text and the size comes out as
    // 5 letters plus one.
    load_options options(std::u16string(u"quiet\0", 6), 12);
    UINT32 size = 0;
    char *line = load_options_to_cmdline(&options.image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 4);
    system_table->BootServices->FreePool(line);
}

TEST_F(StubTest, OptionByteQueryAndLoadOptionsHook)
{
    // The query gives the inverse of opt_efi_flag0, so this first call relies on the flag starting
    // at zero.
    EXPECT_EQ(query_option_byte_clear(), 1);
    opt_efi_flag0 = 1;
    EXPECT_EQ(query_option_byte_clear(), 0);

    const CHAR16 text[] = {'a', 0};
    const CHAR16 *options = text;
    UINT32 size = 4;
    // Both arguments are passed by address, so the hook could replace them; here it must leave
    // pointer and size as they were.
    adjust_load_options_hook(&options, &size);
    EXPECT_EQ(options, text);
    EXPECT_EQ(size, 4u);
}

} // namespace
