// Choosing the graphics output and its mode as the request says, setting
// it, filling the framebuffer record, the mode listing and the key wait.
#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace {

// Runs choose_and_set_graphics_mode against scripted graphics outputs and checks which output and
// mode it ends on, what it prints and what the framebuffer record then holds. Options are parsed
// into the shared graphics_request, fake outputs are added, and choose() plays the caller: size
// probe, record, then the choice. Outputs have to exist before choose(), because the probe expects
// to find handles. The last part covers the mode listing and the timed key wait that follows it.
const EFI_GUID gop_guid = {0x9042a9de, 0x23dc, 0x4a38,
                           {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// Reads the field at its fixed byte offset, independent of the stub's structure; memcpy avoids any
// alignment demand.
uint16_t record_width(const framebuffer_info_record *record)
{
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(record) + 0x12, 2);
    return v;
}

uint32_t record_base_low(const framebuffer_info_record *record)
{
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(record) + 0x18, 4);
    return v;
}

// A new record is all zeros, so this tells whether a failed choice left it untouched.
bool record_is_zero(const framebuffer_info_record *record)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(record);
    return std::all_of(p, p + FRAMEBUFFER_INFO_RECORD_SIZE, [](uint8_t b) { return b == 0; });
}

// The log also holds other calls, so the test is for entries that begin with "query".
bool queried_anything()
{
    return std::any_of(fake_call_log.begin(), fake_call_log.end(),
                       [](const std::string &s) { return s.rfind("query", 0) == 0; });
}

// The boot sequence's part: a size probe, a record, then the choice.
class GraphicsMode : public DeviceTest {
protected:
    // Set by choose(). TearDown counts exactly one live pool block, so each test on this fixture
    // has to call choose() once.
    framebuffer_info_record *record = nullptr;

    EFI_STATUS choose()
    {
        // With a size of 0 the call fails but reports the bytes needed, and that size is handed to
        // the function under test. This is LocateHandle call 1, and tests that inject failures
        // count from it.
        UINTN size = 0;
        EXPECT_EQ(system_table->BootServices->LocateHandle(ByProtocol, &gop_guid, nullptr, &size,
                                                           nullptr),
                  EFI_BUFFER_TOO_SMALL);
        // Uses the first pool allocation, so the handle buffer is the second.
        record = create_framebuffer_info_record();
        EXPECT_NE(record, nullptr);
        // Drops what the preparation logged and printed, so that tests see only the choice itself.
        fake_call_log.clear();
        fake_console_clear();
        return choose_and_set_graphics_mode(record, &gop_guid, size);
    }
    void TearDown() override
    {
        // Only the record may outlive the call: handle buffer and every mode
        // block are gone.
        EXPECT_EQ(fake_live_pool_blocks(), 1u);
        // Has to come before the base class ends the fake firmware, since dropping the record
        // still calls boot services.
        drop_framebuffer_info_record(record);
        DeviceTest::TearDown();
    }
};

using mode_list = std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>;

// Modes 2, 3 and 4 share 1024x768 and differ in format, so the suffix of a resolution request
// decides between them. The largest usable mode is the last, which an automatic choice reaches
// only by scanning to the end.
const mode_list main_modes = {
    fake_mode(640, 480, 1),                                 // 0
    fake_mode(800, 600, 1),                                 // 1, current
    fake_mode(1024, 768, 0),                                // 2
    fake_mode(1024, 768, 1),                                // 3
    fake_mode(1024, 768, 2, 0xf800, 0x07e0, 0x001f, 0),     // 4: 16 bits
    fake_mode(1280, 1024, 3),                               // 5: blt only
    fake_mode(1600, 1200, 2, 0xff, 0xff00, 0xff0000, 0xff000000u), // 6: 32 bits
};
// Mode 0 matches the resolution of the current mode 1, so a plain first-match scan would switch
// needlessly.
const mode_list same_resolution_below = {fake_mode(800, 600, 1), fake_mode(800, 600, 1)};
// Mode 1 beats the current mode by area, mode 2 beats mode 1 by depth at equal area, and mode 3
// must not replace mode 2 because it is no better.
const mode_list area_then_depth = {
    fake_mode(800, 600, 1),                             // 0, current
    fake_mode(1024, 768, 2, 0xf800, 0x07e0, 0x001f, 0), // 1: larger, 16 bits
    fake_mode(1024, 768, 0),                            // 2: as large, 32 bits
    fake_mode(1024, 768, 1),                            // 3: a full tie with 2
};
// Both modes have the same area and 32 bits, so the current mode 0 stays.
const mode_list tie_with_current = {fake_mode(1024, 768, 1), fake_mode(1024, 768, 0)};
// Mode 1 has the largest area but must be skipped, which leaves mode 2 as the automatic choice.
const mode_list odd_formats = {
    fake_mode(640, 480, 1),             // 0, current
    fake_mode(1920, 1080, 4),           // 1: unknown positive format, unusable
    fake_mode(1280, 720, 0x80000000u),  // 2: top bit set counts as usable
};

struct choice_case {
    const char *name;
    const char *options; // for parse_video_options
    const mode_list *modes;
    UINT32 current;
    std::set<UINT32> query_fails;
    UINT32 chosen;
    // False also means that SetMode must not be called at all, not even for the mode already in
    // force.
    bool set_mode;
    const char *console;
};

class ModeChoice : public GraphicsMode, public ::testing::WithParamInterface<choice_case> {};

TEST_P(ModeChoice, SetsTheRequestedModeAndDescribesIt)
{
    const choice_case &c = GetParam();
    parse_video_options(c.options);
    fake_gop *gop = fake_add_gop(*c.modes, c.current);
    gop->query_fails = c.query_fails;
    // Requests that cannot be met also return success: the current mode is kept and described.
    ASSERT_EQ(choose(), EFI_SUCCESS);
    EXPECT_EQ(gop->mode.Mode, c.chosen);
    // Comparing the whole list catches a second SetMode call as well as a wrong mode number.
    EXPECT_EQ(gop->set_modes, c.set_mode ? std::vector<UINT32>{c.chosen} : std::vector<UINT32>{});
    EXPECT_EQ(fake_console_utf8(), c.console);
    EXPECT_EQ(record_width(record), (*c.modes)[c.chosen].HorizontalResolution);
    // Each mode has its own framebuffer base, which tells modes of equal width apart: mode 2 gives
    // 0x80200000 and mode 3 gives 0x80300000.
    EXPECT_EQ(record_base_low(record), 0x80000000u + 0x100000u * c.chosen);
}

// With seven modes, 7 is the first invalid number. For "1024x768-32" modes 2 and 3 both fit and
// the lower number wins; if the query of mode 2 fails, plain "1024x768" falls to mode 3. For
// "auto" on main_modes, mode 6 wins with 1600 * 1200 = 1,920,000 pixels. The two values beyond 32
// bits are already refused by the parser, so no request is made and nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Graphics, ModeChoice,
    ::testing::Values(
        choice_case{"nothing_asked", "", &main_modes, 1, {}, 1, false, ""},
        choice_case{"mode_current", "mode=1", &main_modes, 1, {}, 1, false, ""},
        choice_case{"mode_3", "mode=3", &main_modes, 1, {}, 3, true, ""},
        choice_case{"mode_beyond_max", "mode=7", &main_modes, 1, {}, 1, false,
                    "EFI stub: ERROR: Requested mode is invalid\r\n"},
        // 2^32 and 2^32 + 1024 must not wrap to mode 0 and width 1024
        choice_case{"mode_beyond_32_bits", "mode=4294967296", &main_modes, 1, {}, 1, false, ""},
        choice_case{"width_beyond_32_bits", "4294968320x768", &main_modes, 1, {}, 1, false, ""},
        choice_case{"mode_query_fails", "mode=2", &main_modes, 1, {2}, 1, false,
                    "EFI stub: ERROR: Couldn't get mode information\r\n"},
        choice_case{"mode_blt_only", "mode=5", &main_modes, 1, {}, 1, false,
                    "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        choice_case{"resolution_first_match", "1024x768", &main_modes, 1, {}, 2, true, ""},
        choice_case{"resolution_bgr", "1024x768-bgr", &main_modes, 1, {}, 3, true, ""},
        choice_case{"resolution_depth16_bit_mask_only", "1024x768-16", &main_modes, 1, {}, 4,
                    true, ""},
        choice_case{"resolution_depth32_format0", "1024x768-32", &main_modes, 1, {}, 2, true,
                    ""},
        choice_case{"resolution_depth32_bit_mask", "1600x1200-32", &main_modes, 1, {}, 6, true,
                    ""},
        choice_case{"resolution_query_failure_passed_over", "1024x768", &main_modes, 1, {2}, 3,
                    true, ""},
        choice_case{"resolution_only_blt", "1280x1024", &main_modes, 1, {}, 1, false,
                    "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        choice_case{"resolution_current_kept", "800x600", &same_resolution_below, 1, {}, 1,
                    false, ""},
        choice_case{"auto_largest", "auto", &main_modes, 1, {}, 6, true, ""},
        choice_case{"auto_area_then_depth", "auto", &area_then_depth, 0, {}, 2, true, ""},
        choice_case{"auto_tie_keeps_current", "auto", &tie_with_current, 0, {}, 0, false, ""},
        choice_case{"auto_odd_formats", "auto", &odd_formats, 0, {}, 2, true, ""}),
    [](const ::testing::TestParamInfo<choice_case> &info) { return std::string(info.param.name); });

TEST_F(GraphicsMode, KindAboveFourKeepsTheCurrentMode)
{
    // Set directly, since none of the option texts tried here yields a kind above 4. Mode 2 exists
    // and differs from the current mode, so treating the request as a mode number would show up in
    // set_modes.
    graphics_request.kind = 5;
    graphics_request.mode_or_width = 2;
    fake_gop *gop = fake_add_gop(main_modes, 1);
    ASSERT_EQ(choose(), EFI_SUCCESS);
    EXPECT_TRUE(gop->set_modes.empty());
    EXPECT_FALSE(queried_anything());
}

TEST_F(GraphicsMode, RefusedSetModeStillFillsTheRecordFromTheModeInForce)
{
    parse_video_options("mode=3");
    fake_gop *gop = fake_add_gop(main_modes, 1);
    gop->set_mode_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(choose(), EFI_SUCCESS);
    EXPECT_EQ(gop->set_modes, std::vector<UINT32>{3});
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    // 800 is the width of mode 1, still in force; the refused mode 3 would have given 1024.
    EXPECT_EQ(record_width(record), 800u);
}

struct output_case {
    const char *name;
    // per output: the current mode's format and whether it drives the console
    std::vector<std::pair<UINT32, bool>> outputs;
    // Counted from 1 in the order of the calls, so 1 makes the first output's protocol
    // unavailable.
    int fail_handle_protocol; // nth HandleProtocol call that fails, 0 none
    int chosen;               // -1: none
};

class OutputChoice : public GraphicsMode, public ::testing::WithParamInterface<output_case> {};

TEST_P(OutputChoice, ConsoleOutputFirstThenTheFirstUsable)
{
    const output_case &c = GetParam();
    std::vector<fake_gop *> gops;
    // Each output gets a single mode that is 640 + i pixels wide, so the width in the record names
    // the output it came from.
    for (size_t i = 0; i < c.outputs.size(); i++)
        gops.push_back(fake_add_gop({fake_mode(640 + i, 480, c.outputs[i].first)}, 0,
                                    c.outputs[i].second, 0x80000000u + 0x10000000u * i));
    if (c.fail_handle_protocol)
        fake_fail(FAKE_HANDLE_PROTOCOL, c.fail_handle_protocol, EFI_UNSUPPORTED);
    EFI_STATUS status = choose();
    // With no usable output the record must stay as created, since there is no mode to describe.
    if (c.chosen < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_TRUE(record_is_zero(record));
        return;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(record_width(record), 640u + c.chosen);
}

// Driving the console gives preference only among usable outputs: in console_output_wins output 1
// is taken over output 0 and the record shows 641. A blt-only console output is passed over, and
// so is one whose HandleProtocol call fails.
INSTANTIATE_TEST_SUITE_P(
    Graphics, OutputChoice,
    ::testing::Values(
        output_case{"console_output_wins", {{1, false}, {1, true}, {1, false}}, 0, 1},
        output_case{"first_usable", {{3, false}, {1, false}, {0, false}}, 0, 1},
        output_case{"blt_only_console_never_taken", {{3, true}, {1, false}}, 0, 1},
        output_case{"bit_mask_usable", {{2, false}}, 0, 0},
        output_case{"no_usable_output", {{3, true}, {5, false}}, 0, -1},
        output_case{"handle_protocol_fails_for_the_first", {{1, true}, {1, false}}, 1, 1}),
    [](const ::testing::TestParamInfo<output_case> &info) { return std::string(info.param.name); });

TEST_F(GraphicsMode, HandleBufferRefusedReturnsItsStatus)
{
    fake_add_gop(main_modes, 1);
    // The record takes the first pool block, the handle buffer the second.
    fake_fail(FAKE_ALLOCATE_POOL, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(choose(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(record_is_zero(record));
    // The one call is the probe in choose(); without a buffer the handles are never fetched.
    EXPECT_EQ(fake_calls(FAKE_LOCATE_HANDLE), 1u);
}

TEST_F(GraphicsMode, LocateHandleFailureFreesTheBuffer)
{
    fake_add_gop(main_modes, 1);
    // Call 1 is the probe, so call 2 is the one that fetches the handles into the allocated
    // buffer. TearDown's block count proves that the buffer was freed.
    fake_fail(FAKE_LOCATE_HANDLE, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(choose(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(record_is_zero(record));
    EXPECT_EQ(fake_console_utf8(), "");
}

const mode_list listed_modes = {
    fake_mode(640, 480, 1),
    fake_mode(800, 600, 1), // current
    fake_mode(1024, 768, 0),
    fake_mode(1024, 768, 2, 0xf800, 0x07e0, 0x001f, 0),
    fake_mode(1280, 1024, 3),
    fake_mode(1, 1, 7),
    fake_mode(2, 2, 0x80000000u),
    fake_mode(3, 3, 0), // its QueryMode fails: left out
};

// The range comes out as 0-7 even though mode 7 gets no line. Bit-mask modes show their depth,
// here 16, in place of a format name. Formats 7 and 0x80000000 both print as xxx, but only the
// first is marked unusable.
const char listing[] = "Available graphics modes are 0-7\r\n"
                       "  * = current mode\r\n"
                       "  - = unusable mode\r\n"
                       "Mode   0   : Resolution 640x480-bgr\r\n"
                       "Mode   1 * : Resolution 800x600-bgr\r\n"
                       "Mode   2   : Resolution 1024x768-rgb\r\n"
                       "Mode   3   : Resolution 1024x768-16\r\n"
                       "Mode   4  -: Resolution 1280x1024-blt\r\n"
                       "Mode   5  -: Resolution 1x1-xxx\r\n"
                       "Mode   6   : Resolution 2x2-xxx\r\n"
                       "\r\nPress any key to continue (or wait 10 seconds)\r\n";

struct listing_case {
    const char *name;
    INT32 threshold;
    bool key;
    bool no_console_in;
    std::string after; // printed after the listing
    // Time spent in Stall, in microseconds: 10,000,000 is the 10-second pause used when no key can
    // be read.
    uint64_t stalled_us;
};

class ModeListing : public GraphicsMode, public ::testing::WithParamInterface<listing_case> {};

TEST_P(ModeListing, ListsEveryModeThenWaitsForAKey)
{
    const listing_case &c = GetParam();
    log_threshold = c.threshold;
    parse_video_options("list");
    fake_gop *gop = fake_add_gop(listed_modes, 1);
    gop->query_fails = {7};
    if (c.key)
        fake_push_key(0, u'y');
    if (c.no_console_in)
        fake_fw().system.ConIn = nullptr;
    // Events are counted relative to this point, so any that existed before the choice do not
    // matter.
    size_t events_before = fake_fw().events.size();
    ASSERT_EQ(choose(), EFI_SUCCESS);
    EXPECT_EQ(fake_console_utf8(), listing + c.after);
    EXPECT_EQ(fake_fw().stalled_us, c.stalled_us);
    // The key wait's timer: 10 seconds in 100 ns units (none without ConIn).
    if (c.no_console_in) {
        EXPECT_EQ(fake_fw().events.size(), events_before);
    } else {
        ASSERT_EQ(fake_fw().events.size(), events_before + 1);
        EXPECT_EQ(fake_fw().events.back().timer, 100000000ull);
    }
    // A key pushed beforehand must have been read, not just noticed, or it would remain queued for
    // later readers.
    EXPECT_TRUE(fake_fw().keys.empty());
    // Listing is not a mode request: the current mode stays and is what the record describes.
    EXPECT_TRUE(gop->set_modes.empty());
    EXPECT_EQ(record_width(record), 800u);
}

INSTANTIATE_TEST_SUITE_P(
    Graphics, ModeListing,
    ::testing::Values(
        listing_case{"key_pressed", LOG_THRESHOLD_DEFAULT, true, false, "", 0},
        listing_case{"timer_ran_out", LOG_THRESHOLD_DEFAULT, false, false, "", 0},
        // no level on the listing: "quiet" does not hide it
        listing_case{"quiet", LOG_THRESHOLD_QUIET, true, false, "", 0},
        listing_case{"no_console_input", LOG_THRESHOLD_DEFAULT, false, true,
                     "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n",
                     10000000}),
    [](const ::testing::TestParamInfo<listing_case> &info) { return std::string(info.param.name); });

struct wait_case {
    const char *name;
    fake_service failing; // FAKE_SERVICE_COUNT: none
    bool key;
    EFI_STATUS status;
    // Expected true wherever the event was created, including the error paths, so that no timer
    // event leaks.
    bool timer_closed;
};

// Based on DeviceTest because GraphicsMode's TearDown demands a live record, which these cases
// never make.
class KeyWait : public DeviceTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(KeyWait, TimerEventAroundTheKeyWait)
{
    const wait_case &c = GetParam();
    if (c.failing != FAKE_SERVICE_COUNT)
        fake_fail(c.failing, 1, EFI_DEVICE_ERROR);
    if (c.key)
        fake_push_key(0x17, u'q');
    size_t events_before = fake_fw().events.size();
    // Preset to values no case pushes, so a success has to have stored the key.
    EFI_INPUT_KEY key = {0xffff, 0xffff};
    // 500 s: the 100 ns count passes 2^32
    EXPECT_EQ(wait_key_with_timeout(500000000u, &key), c.status);
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(key.ScanCode, 0x17);
        EXPECT_EQ(key.UnicodeChar, u'q');
    }
    // No event was created, so there is none to inspect below.
    if (c.failing == FAKE_CREATE_EVENT) {
        EXPECT_EQ(fake_fw().events.size(), events_before);
        return;
    }
    ASSERT_EQ(fake_fw().events.size(), events_before + 1);
    fake_event *timer = &fake_fw().events.back();
    EXPECT_EQ(timer->type, EVT_TIMER);
    // After a refused SetTimer the event holds no meaningful period. Otherwise 500,000,000 us * 10
    // = 5,000,000,000 units, which a 32-bit product would cut short.
    if (c.failing != FAKE_SET_TIMER) {
        EXPECT_EQ(timer->timer, 5000000000ull);
    }
    EXPECT_EQ(fake_fw().closed_events.count(timer), c.timer_closed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Graphics, KeyWait,
    ::testing::Values(
        wait_case{"key", FAKE_SERVICE_COUNT, true, EFI_SUCCESS, true},
        wait_case{"timer", FAKE_SERVICE_COUNT, false, EFI_TIMEOUT, true},
        wait_case{"create_event_fails", FAKE_CREATE_EVENT, true, EFI_DEVICE_ERROR, false},
        wait_case{"set_timer_fails", FAKE_SET_TIMER, true, EFI_DEVICE_ERROR, true},
        wait_case{"wait_fails", FAKE_WAIT_FOR_EVENT, true, EFI_DEVICE_ERROR, true},
        wait_case{"read_key_fails", FAKE_READ_KEY_STROKE, true, EFI_DEVICE_ERROR, true}),
    [](const ::testing::TestParamInfo<wait_case> &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, KeyWaitWithoutConsoleInputIsUnsupported)
{
    fake_fw().system.ConIn = nullptr;
    // Left unset on purpose: the call must fail before a key is delivered, so nothing reads it.
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_key_with_timeout(10, &key), EFI_UNSUPPORTED);
    // The missing console is noticed before the timer event is created, so there is nothing to
    // close.
    EXPECT_EQ(fake_calls(FAKE_CREATE_EVENT), 0u);
}

} // namespace
