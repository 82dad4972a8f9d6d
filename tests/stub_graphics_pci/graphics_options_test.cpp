// "video=efifb:" sub-options into the one graphics request, the prefix test
// and the depth of a pixel format.
#include "fixture.h"
#include "stub/cmdline.h"

namespace {

// Checks the text side of the graphics request: the prefix comparison, the depth of a pixel
// format, and the parsing of sub-options into the shared graphics_request. Each is driven by a
// table of cases, and the parser cases compare every field because an item may leave fields of an
// earlier one in place. The final test sends a whole command line through parse_boot_options to
// show that several video options add up in one request.
struct prefix_case {
    const char *text;
    const char *prefix;
    int result;
};

class HasPrefix : public ::testing::TestWithParam<prefix_case> {};

TEST_P(HasPrefix, ComparesThePrefixsLength)
{
    EXPECT_EQ(has_prefix(GetParam().text, GetParam().prefix), GetParam().result);
}

// The text "mode" ends before the prefix does, so the comparison must stop at its terminator and
// report no match. Case matters, and an empty prefix matches any text.
INSTANTIATE_TEST_SUITE_P(Graphics, HasPrefix,
                         ::testing::Values(prefix_case{"mode=3", "mode=", 1},
                                           prefix_case{"mode", "mode=", 0}, // shorter text
                                           prefix_case{"Mode=3", "mode=", 0},
                                           prefix_case{"anything", "", 1},
                                           prefix_case{"auto", "auto", 1}));

struct depth_case {
    UINT32 format, red, green, blue, reserved;
    UINT8 depth;
};

class PixelFormatDepth : public ::testing::TestWithParam<depth_case> {};

// Masks count only for format 2; the other formats tried give 32 bits whatever the masks hold, as
// the row with all masks set to 1 shows.
TEST_P(PixelFormatDepth, SpanOfTheMasksForBitMaskModes)
{
    const depth_case &c = GetParam();
    EXPECT_EQ(pixel_format_depth(c.format, c.red, c.green, c.blue, c.reserved), c.depth);
}

// In the 565 row the masks together cover bits 0 to 15, so the depth is 16. With no mask bits at
// all the depth is 0, and callers must cope with that.
INSTANTIATE_TEST_SUITE_P(
    Graphics, PixelFormatDepth,
    ::testing::Values(depth_case{0, 0, 0, 0, 0, 32}, depth_case{1, 1, 1, 1, 1, 32},
                      depth_case{3, 0, 0, 0, 0, 32}, depth_case{0x80000000u, 0, 0, 0, 0, 32},
                      depth_case{2, 0xf800, 0x07e0, 0x001f, 0, 16},
                      depth_case{2, 0xff, 0xff00, 0xff0000, 0xff000000u, 32},
                      depth_case{2, 0, 0, 0, 0, 0},
                      // the span from bit 4 to bit 11 counts the gap
                      depth_case{2, 0x0f0, 0, 0x800, 0, 8}));

struct options_case {
    const char *text;
    // Initialised in the order kind, mode_or_width, height, pixel_format, depth. A pixel_format of
    // -1 goes with a resolution that names no format.
    graphics_request_record want;
};

// DeviceTest clears the request before each case, so zeros in the expected record mean that no
// item was accepted.
class VideoOptions : public DeviceTest, public ::testing::WithParamInterface<options_case> {};

TEST_P(VideoOptions, LastAcceptedItemDecides)
{
    const options_case &c = GetParam();
    parse_video_options(c.text);
    EXPECT_EQ(graphics_request.kind, c.want.kind) << c.text;
    EXPECT_EQ(graphics_request.mode_or_width, c.want.mode_or_width) << c.text;
    EXPECT_EQ(graphics_request.height, c.want.height) << c.text;
    EXPECT_EQ(graphics_request.pixel_format, c.want.pixel_format) << c.text;
    EXPECT_EQ(graphics_request.depth, c.want.depth) << c.text;
    // Unusable items are dropped silently, so a typo leaves no trace on the console.
    EXPECT_EQ(fake_console_utf8(), "");
}

// Mode numbers follow C prefixes, so "010" is 8, while resolutions are decimal and "0800" is 800.
// The depth keeps 8 bits: 300 becomes 44, and 256 becomes 0, the same as giving none. A resolution
// item rewrites format and depth too, so "800x600-16,1024x768" ends with depth 0, whereas "mode=2"
// after "1024x768-bgr" leaves height 768 and format 1 behind. In the last row 2^64 + 1024 must not
// wrap to 1024, so the earlier 800x600 stands.
INSTANTIATE_TEST_SUITE_P(
    Graphics, VideoOptions,
    ::testing::Values(
        options_case{"", {0, 0, 0, 0, 0}},
        options_case{"mode=0x3", {1, 3, 0, 0, 0}},
        options_case{"mode=010", {1, 8, 0, 0, 0}},
        options_case{"mode=", {1, 0, 0, 0, 0}},
        options_case{"mode=,list", {4, 0, 0, 0, 0}},
        options_case{"mode=3x", {0, 0, 0, 0, 0}},
        options_case{"1024x768", {2, 1024, 768, -1, 0}},
        options_case{"0800x0600", {2, 800, 600, -1, 0}},
        options_case{"1024x768-rgb", {2, 1024, 768, 0, 0}},
        options_case{"1024x768-bgr", {2, 1024, 768, 1, 0}},
        options_case{"1024x768-16", {2, 1024, 768, -1, 16}},
        options_case{"1024x768-300", {2, 1024, 768, -1, 44}},
        options_case{"1024x768-256", {2, 1024, 768, -1, 0}},
        options_case{"1024X768", {0, 0, 0, 0, 0}},
        options_case{"x768", {0, 0, 0, 0, 0}},
        options_case{"1024x", {0, 0, 0, 0, 0}},
        options_case{"1024x768-", {0, 0, 0, 0, 0}},
        options_case{"1024x768-rgbx", {0, 0, 0, 0, 0}},
        options_case{"1024x768-rgb-16", {0, 0, 0, 0, 0}},
        options_case{"1024x768-x", {0, 0, 0, 0, 0}},
        options_case{"auto", {3, 0, 0, 0, 0}},
        options_case{"autox", {0, 0, 0, 0, 0}},
        options_case{"list", {4, 0, 0, 0, 0}},
        options_case{"lists", {0, 0, 0, 0, 0}},
        options_case{",,list,,", {4, 0, 0, 0, 0}},
        // a later item overwrites only its own fields
        options_case{"1024x768-bgr,mode=2", {1, 2, 768, 1, 0}},
        options_case{"mode=2,auto,bogus", {3, 2, 0, 0, 0}},
        options_case{"800x600-16,1024x768", {2, 1024, 768, -1, 0}},
        options_case{"auto,1280x1024,nonsense=1", {2, 1280, 1024, -1, 0}},
        // numbers beyond 32 bits make the item unusable instead of wrapping
        options_case{"mode=4294967295", {1, 0xffffffffu, 0, 0, 0}},
        options_case{"mode=4294967297", {0, 0, 0, 0, 0}},
        options_case{"mode=0x100000001", {0, 0, 0, 0, 0}},
        options_case{"mode=18446744073709551617", {0, 0, 0, 0, 0}}, // 2^64 + 1
        options_case{"mode=000000000000000000000000001", {1, 1, 0, 0, 0}},
        options_case{"mode=2,mode=4294967297", {1, 2, 0, 0, 0}},
        options_case{"4294967295x4294967295", {2, 0xffffffffu, 0xffffffffu, -1, 0}},
        options_case{"4294968320x768", {0, 0, 0, 0, 0}},
        options_case{"1024x4294968064", {0, 0, 0, 0, 0}},
        options_case{"00000000000000000001024x768", {2, 1024, 768, -1, 0}},
        options_case{"800x600,18446744073709552640x768", {2, 800, 600, -1, 0}}));

// The first option stores 1024, 768 and depth 32, and the last changes only the kind and the first
// number, to 5. Height and depth therefore survive from the first option, and code that reads the
// request has to go by the kind to know which fields apply.
TEST_F(DeviceTest, SuccessiveVideoOptionsWorkOnTheSameRequest)
{
    ASSERT_EQ(parse_boot_options("video=efifb:1024x768-32 video=vesafb:auto video=efifb:mode=5"),
              EFI_SUCCESS);
    EXPECT_EQ(graphics_request.kind, GRAPHICS_KIND_MODE);
    EXPECT_EQ(graphics_request.mode_or_width, 5u);
    EXPECT_EQ(graphics_request.height, 768u);
    EXPECT_EQ(graphics_request.depth, 32u);
}

} // namespace
