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

// Texts and what b64_decode gives for them.
const struct decode_case {
    std::string in, out;
    int result;
} DECODE_CASES[] = {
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

TEST(Mime64, DecodingNeverRejects)
{
    for (const auto& c : DECODE_CASES) {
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

// ---- The decoders of secret text ----

// A random text of `length` characters, most of them values, the others the
// characters that steer a decoding: "=", line ends, NUL, a space, the
// standard alphabet's "/", bytes above 127.
std::string random_text(std::mt19937& rng, std::size_t length)
{
    static const char steering[] = {'=', '\n', '\r', '\0', ' ', '/', '\x80', '\xff', '.'};
    std::string text(length, '\0');
    for (char& c : text)
        c = rng() % 4 ? mime64_alphabet[rng() % ALPHABET_SIZE] : steering[rng() % sizeof steering];
    return text;
}

TEST(Mime64Secret, KindOfEveryByteIsTheTables)
{
    for (int c = 0; c < 256; ++c) {
        const b64_kind want = c == '=' ? B64_PAD : c < 128 && mime64_decode_table[c] != 255 ? B64_VALUE : B64_OTHER;
        EXPECT_EQ(b64_kind_secret(static_cast<char>(c)), want) << c;
    }
}

// b64_decode_secret gives what the table decoder gives: bytes, count and
// result, for the published vectors, the decoder's own cases and random
// texts of every kind of character.
TEST(Mime64Secret, DecodesAsTheTableDecoder)
{
    std::vector<std::string> texts;
    for (const auto& vector : read_tsv_pairs(vector_path("base64/rfc4648-s10.tsv")))
        texts.push_back(vector.second);
    for (const auto& c : DECODE_CASES)
        texts.push_back(c.in);
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 2000; ++trial)
        texts.push_back(random_text(rng, rng() % 70));
    for (const std::string& text : texts) {
        std::vector<std::uint8_t> want, got(5, 0xA5);
        int want_count = -1, got_count = -1;
        const int want_result = b64_decode(text.data(), text.size(), want, want_count);
        const int got_result = b64_decode_secret(text.data(), text.size(), got, got_count);
        EXPECT_EQ(got, want) << "[" << text << "] seed " << seed;
        EXPECT_EQ(got_count, want_count) << "[" << text << "]";
        EXPECT_EQ(got_result, want_result) << "[" << text << "]";
    }
}

// b64_decode_exact_secret takes the one text that b64_encode writes for the
// bytes, and gives them: for the published vectors, for random bytes (32 of
// them, a seed's size, among them), and for every text one character away
// from such an encoding its verdict is the one that decoding and encoding
// again gives (the signing key reader's rule before it read in constant
// time); a text refused leaves the bytes all zero.
TEST(Mime64Secret, ExactDecodingTakesOnlyTheEncoding)
{
    for (const auto& [input, text] : read_tsv_pairs(vector_path("base64/rfc4648-s10.tsv"))) {
        std::vector<std::uint8_t> out(input.size() + 1, 0xA5);
        EXPECT_TRUE(b64_decode_exact_secret(text.data(), text.size(), out.data(), input.size())) << text;
        EXPECT_EQ(std::string(out.begin(), out.begin() + input.size()), input);
        EXPECT_EQ(out.back(), 0xA5) << "a byte past the size written for " << text;
        EXPECT_FALSE(b64_decode_exact_secret(text.data(), text.size(), out.data(), input.size() + 1)) << text;
        if (!input.empty()) {
            EXPECT_FALSE(b64_decode_exact_secret(text.data(), text.size(), out.data(), input.size() - 1)) << text;
        }
    }
    static const char others[] = {'A', 'B', 'z', '0', '+', '-', '=', '/', '\n', '\0', ' ', '\x80', '\xc1', '\xff'};
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<std::uint8_t> data(trial < 20 ? 32 : rng() % 40);
        for (std::uint8_t& b : data)
            b = static_cast<std::uint8_t>(rng());
        const std::string text = b64_encode(data.data(), data.size());
        std::vector<std::uint8_t> out(data.size());
        EXPECT_TRUE(b64_decode_exact_secret(text.data(), text.size(), out.data(), out.size())) << text;
        EXPECT_EQ(out, data) << text;
        for (std::size_t at = 0; at < text.size(); ++at)
            for (char other : others) {
                std::string changed = text;
                changed[at] = other;
                std::vector<std::uint8_t> decoded;
                int count = 0;
                b64_decode(changed.data(), changed.size(), decoded, count);
                const bool want = decoded.size() == data.size() && mime64_encode(mime64_alphabet, decoded.data(),
                                                                                 decoded.size()) == changed;
                std::fill(out.begin(), out.end(), 0xA5);
                EXPECT_EQ(b64_decode_exact_secret(changed.data(), changed.size(), out.data(), out.size()), want)
                    << "[" << changed << "] seed " << seed;
                EXPECT_EQ(out, want ? decoded : std::vector<std::uint8_t>(data.size(), 0)) << "[" << changed << "]";
            }
    }
}

}  // namespace
