// UTF-16 to the ANSI code page: the same table on both builds, no look-alike
// substituted, and no unit read past the bound.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The same table on both builds: exact mappings pass, anything that needs the
// default character (no byte, or only a look-alike) is reported.
TEST(Platform, WideToAnsiWithoutBestFit)
{
    const struct {
        std::u16string wide;
        std::string bytes;
        bool defaulted;
    } cases[] = {
        {u"jsmith", "jsmith", false},
        {u"J\u00fcrgen", "J\xfcrgen", false},
        {u"\u20ac\u0178", "\x80\x9f", false},
        {u"a?b", "a?b", false},
        {u"a\u4e2db", "a?b", true},
        {u"\u0100", "?", true},                           // best fit would give "A"
        {u"\uff41\uff44\uff4d\uff49\uff4e", "?????", true},  // and "admin"
        {u"x\xd800", "x?", true},                         // a lone surrogate
    };
    for (const auto& c : cases) {
        char out[256];
        bool defaulted = !c.defaulted;
        const int n = plat_wide_to_ansi(c.wide.c_str(), out, 255, &defaulted);
        ASSERT_EQ(n, static_cast<int>(c.bytes.size()) + 1) << c.bytes;
        EXPECT_EQ(std::string(out), c.bytes);
        EXPECT_EQ(defaulted, c.defaulted) << c.bytes;
    }
    char out[4];
    EXPECT_EQ(plat_wide_to_ansi(u"abcd", out, 4, nullptr), 0);  // no room for the terminator
    EXPECT_EQ(plat_wide_to_ansi(nullptr, out, 4, nullptr), 0);
}

// How many "?" a surrogate pair becomes: one in the POSIX build's code page
// 1252; two under wine, whose WideCharToMultiByte maps each unit alone.
int pair_bytes()
{
    char out[8];
    return plat_wide_to_ansi(u"\U0001F600", out, sizeof out, nullptr) - 1;
}

// The bound is in bytes written, terminator included, and each byte takes
// at most two units (a surrogate pair that becomes one "?"): a text
// converts whenever its bytes fit, however many units it has. Where a pair
// becomes two bytes, no text of more than 255 units fits.
TEST(Platform, WideToAnsiBoundIsInBytes)
{
    const int per_pair = pair_bytes();
    ASSERT_TRUE(per_pair == 1 || per_pair == 2) << per_pair;
    const std::u16string pair = u"\U0001F600";
    ASSERT_EQ(pair.size(), 2u);
    std::u16string text = std::u16string(52, u'a');
    for (int i = 0; i < 102; ++i)
        text += pair;
    ASSERT_EQ(text.size(), 256u);
    char out[256];
    bool defaulted = false;
    if (per_pair == 1) {
        ASSERT_EQ(plat_wide_to_ansi(text.c_str(), out, 255, &defaulted), 155);
        EXPECT_EQ(std::string(out), std::string(52, 'a') + std::string(102, '?'));
        EXPECT_TRUE(defaulted);
    } else {
        EXPECT_EQ(plat_wide_to_ansi(text.c_str(), out, 255, &defaulted), 0);  // 52 + 204 bytes and the terminator
    }
    // The most units a text can take: 254 pairs and the terminator.
    std::u16string pairs;
    for (int i = 0; i < 254; ++i)
        pairs += pair;
    EXPECT_EQ(plat_wide_to_ansi(pairs.c_str(), out, 255, nullptr), per_pair == 1 ? 255 : 0);
    if (per_pair == 1) {
        EXPECT_EQ(std::string(out), std::string(254, '?'));
    }
    pairs += pair;
    EXPECT_EQ(plat_wide_to_ansi(pairs.c_str(), out, 255, nullptr), 0);  // 256 bytes
    EXPECT_EQ(plat_wide_to_ansi(std::u16string(255, u'a').c_str(), out, 255, nullptr), 0);
}

// A text at the very end of readable memory: no unit past the bound (two
// units a byte, 509 for 255 bytes) is read, whether or not the terminator
// is within it.
TEST(Platform, WideToAnsiReadsNoFurtherThanItsBound)
{
    char out[256];
    char16_t* unterminated = guarded_units(509, u'a');
    ASSERT_NE(unterminated, nullptr);
    EXPECT_EQ(plat_wide_to_ansi(unterminated, out, 255, nullptr), 0);
    char16_t* pairs = guarded_units(509, 0xD83D);
    ASSERT_NE(pairs, nullptr);
    for (int i = 1; i < 508; i += 2)
        pairs[i] = 0xDE00;
    EXPECT_EQ(plat_wide_to_ansi(pairs, out, 255, nullptr), 0);  // a high surrogate last, no terminator
    pairs[508] = 0;
    if (pair_bytes() == 1) {
        ASSERT_EQ(plat_wide_to_ansi(pairs, out, 255, nullptr), 255);
        EXPECT_EQ(std::string(out), std::string(254, '?'));
    } else {
        EXPECT_EQ(plat_wide_to_ansi(pairs, out, 255, nullptr), 0);
    }
    char16_t* longest = guarded_units(255, u'b');
    ASSERT_NE(longest, nullptr);
    longest[254] = 0;
    ASSERT_EQ(plat_wide_to_ansi(longest, out, 255, nullptr), 255);
    EXPECT_EQ(std::string(out), std::string(254, 'b'));
    // A high surrogate just before the terminator looks at the next unit.
    longest[253] = 0xD800;
    bool defaulted = false;
    ASSERT_EQ(plat_wide_to_ansi(longest, out, 255, &defaulted), 255);
    EXPECT_EQ(std::string(out), std::string(253, 'b') + "?");
    EXPECT_TRUE(defaulted);
    char16_t* small = guarded_units(7, u'c');
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(plat_wide_to_ansi(small, out, 4, nullptr), 0);
}

}  // namespace
