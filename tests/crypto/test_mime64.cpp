// Base64 with the system's alphabet and with the standard one.
#include "mime64_new.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::string decode(const std::string& text, int* result = nullptr)
{
    std::vector<std::uint8_t> buffer;
    int count = -1;
    const int r = b64_decode(text.data(), text.size(), buffer, count);
    if (result)
        *result = r;
    EXPECT_EQ(static_cast<std::size_t>(count), buffer.size());
    return std::string(buffer.begin(), buffer.end());
}

std::string encode(const std::string& bytes)
{
    return b64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(Mime64, Rfc4648SectionTenBothWaysInBothAlphabets)
{
    const auto cases = read_tsv_pairs(vector_path("base64/rfc4648-s10.tsv"));
    EXPECT_EQ(cases.size(), 7u);
    for (const auto& [input, expected] : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
        EXPECT_EQ(mime64_encode(mime64_standard_alphabet, data, input.size()), expected);
        EXPECT_EQ(encode(input), expected);  // these texts hold no value 63
        EXPECT_EQ(decode(expected), input);
        std::vector<std::uint8_t> buffer;
        int count = 0;
        mime64_decode(mime64_standard_decode_table, expected.data(), expected.size(), buffer, count);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), input);
    }
}

TEST(Mime64, EncodingTable)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"\xff\xff\xff", "----"},
        {"\xfb\xef\xff", "++--"},
        {std::string(24, '\x5a'), "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.in), c.out) << c.out;
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.in.data());
        EXPECT_TRUE(b64_is_encoding_of(c.out.c_str(), data, c.in.size())) << c.out;
        // Every other text fails, also one that decodes to the same bytes.
        std::vector<std::string> others = {c.out + "=", c.out + "A"};
        if (!c.out.empty())
            others.insert(others.end(), {c.out.substr(0, c.out.size() - 1), "x" + c.out.substr(1)});
        for (const std::string& other : others)
            EXPECT_FALSE(b64_is_encoding_of(other.c_str(), data, c.in.size())) << other;
    }
    const auto* a = reinterpret_cast<const std::uint8_t*>("a");
    EXPECT_EQ(decode("YR=="), "a");
    EXPECT_FALSE(b64_is_encoding_of("YR==", a, 1));
    for (std::size_t n : {8u, 16u, 24u, 100u}) {
        const std::string text = encode(std::string(n, '\x01'));
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.size() - text.find_last_not_of('=') - 1, (3 - n % 3) % 3) << n;
    }
}

TEST(Mime64, DecodingNeverRejects)
{
    const struct {
        std::string in, out;
        int result;
    } cases[] = {
        {"YWJj", "abc", 0},
        {"YQ==", "a", 1},
        {"YWI=", "ab", 1},
        {"YWJj\n", "abc", 1},
        {"YW\nJj", "abc", 0},
        {"YWJj=YWJj", "abc", 1},
        {"YWJjY", "abc", 1},  // a lone fifth value carries no whole byte
        {"////", "", 1},
        {"YW\x80Jj", "abc", 0},
        {std::string("Y\0WJj", 5), "abc", 0},  // NUL is only a foreign character
        {"", "", 0},
        {"----", "\xff\xff\xff", 0},
        {"YW", "a", 1},
        {"YWJ", "ab", 1},
        {"Y", "", 1},
    };
    for (const auto& c : cases) {
        int result = -1;
        EXPECT_EQ(decode(c.in, &result), c.out) << "[" << c.in << "]";
        EXPECT_EQ(result, c.result) << "[" << c.in << "]";
    }
}

TEST(Mime64, TablesInvertTheirAlphabets)
{
    for (int c = 0; c < 128; ++c) {
        const char* hit = c ? std::strchr(mime64_alphabet, c) : nullptr;
        EXPECT_EQ(mime64_decode_table[c], hit ? hit - mime64_alphabet : 255) << c;
        const char* std_hit = c ? std::strchr(mime64_standard_alphabet, c) : nullptr;
        EXPECT_EQ(mime64_standard_decode_table[c], std_hit ? std_hit - mime64_standard_alphabet : 255) << c;
    }
}

TEST(Mime64, RandomRoundTrip)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 300; ++trial) {
        std::string data(rng() % 70, '\0');
        for (char& b : data)
            b = static_cast<char>(rng());
        EXPECT_EQ(decode(encode(data)), data) << "seed " << seed;
    }
}

}  // namespace
