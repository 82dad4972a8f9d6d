// Every result a decoder run may return, and what the driver makes of it: a
// fake decoder returns the result chosen by the test.
#include <gtest/gtest.h>

#include <string>

#include "capture_sink.h"
#include "xz.h"
#include "zarvo/unpack.h"

namespace {
unsigned fake_result;
int fake_inits, fake_ends;
struct xz_dec *const fake_decoder = reinterpret_cast<struct xz_dec *>(0x1000);
bool next_halt_returns;
} // namespace

extern "C" {
// The driver's calls of fatal_halt, the one through its error callback
// included, come here (the linker's --wrap) and go on to the real halt;
// when a test asks, one halt returns after its texts, as a callback that
// returned would.
[[noreturn]] void __real_fatal_halt(const char *message);

void __wrap_fatal_halt(const char *message)
{
    if (!next_halt_returns)
        __real_fatal_halt(message);
    next_halt_returns = false;
    try {
        __real_fatal_halt(message);
    } catch (const halted &) {
    }
}

void xz_crc32_init(void) {}
struct xz_dec *xz_dec_init(enum xz_mode, uint32_t)
{
    ++fake_inits;
    return fake_decoder;
}
enum xz_ret xz_dec_run(struct xz_dec *, struct xz_buf *)
{
    return static_cast<enum xz_ret>(fake_result);
}
void xz_dec_end(struct xz_dec *)
{
    ++fake_ends;
}
}

namespace {

struct result_case {
    unsigned result;
    const char *message; // null: success
};

const char *const bug = "Bug in the XZ decompressor";
const char *const corrupt = "XZ-compressed data is corrupt";

const result_case result_cases[] = {
    {0, bug},
    {1, nullptr},
    {2, bug},
    {3, "XZ decompressor ran out of memory"},
    {4, bug},
    {5, "Input is not in the XZ format (wrong magic bytes)"},
    {6, "Input was encoded with settings that are not supported by this XZ decoder"},
    {7, corrupt},
    {8, corrupt},
    {9, bug},
    {100, bug},
    {0xffffffffu, bug},
};

TEST(UnpackResults, EachResultHasItsOutcome)
{
    const uint8_t in[16] = {};
    uint8_t out[4];
    for (const result_case &c : result_cases) {
        SCOPED_TRACE(c.result);
        fake_result = c.result;
        fake_inits = fake_ends = 0;
        static std::string message;
        message.clear();
        const int r = xz_unpack_buffer(in, sizeof in, out, [](const char *m) { message = m; });
        EXPECT_EQ(fake_inits, 1);
        EXPECT_EQ(fake_ends, 1); // ended whatever the result
        if (c.message) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(message, "");
        }
    }
}

// A failure halts in the decoder's callback, fatal_halt, with its message.
TEST(UnpackResults, FailureThroughUnpackKernelHaltsInTheCallback)
{
    fake_result = 7;
    sink_text.clear();
    test_payload.assign(16, 0);
    uint8_t out[4];
    EXPECT_THROW(unpack_kernel(out, 0, 0, 0), halted);
    EXPECT_EQ(sink_text, "Uncompressing Zarvo..." + halt_text(corrupt));
}

// Should the callback return, unpack_kernel halts on its own: both texts.
TEST(UnpackResults, CallbackThatReturnsIsFollowedByTheDriversOwnHalt)
{
    fake_result = 7;
    sink_text.clear();
    test_payload.assign(16, 0);
    uint8_t out[4];
    next_halt_returns = true;
    EXPECT_THROW(unpack_kernel(out, 0, 0, 0), halted);
    EXPECT_FALSE(next_halt_returns);
    EXPECT_EQ(sink_text, "Uncompressing Zarvo..." + halt_text(corrupt) + halt_text("decompressor returned an error"));
}

} // namespace
