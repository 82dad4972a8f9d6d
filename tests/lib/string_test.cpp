// The freestanding memory and string routines against the C library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zarvo/string.h"

namespace {

// A buffer with recognisable contents, so a copy that goes one byte too far
// or too short shows up in the comparison.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

struct MoveCase {
    size_t dst, src, len;
};

TEST(MemoryRoutines, MemmoveAndMemcpyMatchLibcIncludingOverlap)
{
    const MoveCase cases[] = {
        {0, 0, 0},   {0, 10, 0},  {10, 0, 0},   // zero lengths
        {0, 32, 16}, {32, 0, 16},               // disjoint
        {0, 1, 40},  {1, 0, 40},                // overlap by all but one byte
        {3, 10, 20}, {10, 3, 20},               // partial overlap both ways
        {5, 5, 30},                             // same place
    };
    for (const MoveCase &c : cases) {
        auto mine = pattern(64), ref = pattern(64);
        void *r = zarvo_memmove(mine.data() + c.dst, mine.data() + c.src, c.len);
        std::memmove(ref.data() + c.dst, ref.data() + c.src, c.len);
        EXPECT_EQ(r, mine.data() + c.dst);
        EXPECT_EQ(mine, ref) << "memmove dst=" << c.dst << " src=" << c.src << " len=" << c.len;

        if (c.dst + c.len <= c.src || c.src + c.len <= c.dst) {
            auto a = pattern(64), b = pattern(64);
            zarvo_memcpy(a.data() + c.dst, a.data() + c.src, c.len);
            std::memcpy(b.data() + c.dst, b.data() + c.src, c.len);
            EXPECT_EQ(a, b) << "memcpy dst=" << c.dst << " src=" << c.src;
        }
    }
}

TEST(MemoryRoutines, MemsetMemcmpMemchr)
{
    auto buf = pattern(32);
    EXPECT_EQ(zarvo_memset(buf.data() + 4, 0x1ab, 8), buf.data() + 4);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0xab : pattern(32)[i]);
    zarvo_memset(buf.data(), 0, 0);
    EXPECT_EQ(buf[0], pattern(32)[0]);

    const unsigned char a[] = {1, 2, 3, 0x80}, b[] = {1, 2, 3, 0x7f};
    EXPECT_EQ(zarvo_memcmp(a, b, 0), 0);
    EXPECT_EQ(zarvo_memcmp(a, b, 3), 0);
    // Bytes compare as unsigned, as in the C library.
    EXPECT_GT(zarvo_memcmp(a, b, 4), 0);
    EXPECT_LT(zarvo_memcmp(b, a, 4), 0);

    EXPECT_EQ(zarvo_memchr(a, 3, 4), a + 2);
    EXPECT_EQ(zarvo_memchr(a, 0x180, 4), a + 3);  // the value is taken as a byte
    EXPECT_EQ(zarvo_memchr(a, 3, 2), nullptr);
    EXPECT_EQ(zarvo_memchr(a, 1, 0), nullptr);
}

TEST(StringRoutines, MatchLibcOnTableOfStrings)
{
    const char *strs[] = {"", "a", "abc", "abd", "ab", "hello world", "\x80x", "\x7fx"};
    for (const char *s : strs) {
        EXPECT_EQ(zarvo_strlen(s), std::strlen(s));
        for (size_t max : {0u, 1u, 2u, 100u})
            EXPECT_EQ(zarvo_strnlen(s, max), strnlen(s, max)) << s << " " << max;
        for (int c : {int('a'), int('b'), int('o'), int('l'), int('z'), 0}) {
            EXPECT_EQ(zarvo_strchr(s, c), std::strchr(s, c)) << s << " " << c;
            EXPECT_EQ(zarvo_strrchr(s, c), std::strrchr(s, c)) << s << " " << c;
        }
        for (const char *t : strs) {
            auto sign = [](int v) { return (v > 0) - (v < 0); };
            EXPECT_EQ(sign(zarvo_strcmp(s, t)), sign(std::strcmp(s, t))) << s << " vs " << t;
            for (size_t n : {0u, 1u, 2u, 3u, 50u})
                EXPECT_EQ(sign(zarvo_strncmp(s, t, n)), sign(std::strncmp(s, t, n)));
            EXPECT_EQ(zarvo_strstr(s, t), std::strstr(s, t)) << s << " in " << t;
        }
    }
    // strnlen must not read past its bound: an unterminated buffer.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(zarvo_strnlen(unterminated, 3), 3u);
    EXPECT_EQ(zarvo_strstr("aaab", "aab"), std::strstr("aaab", "aab"));
    EXPECT_EQ(zarvo_strstr("abc", "abcd"), nullptr);
}

} // namespace
