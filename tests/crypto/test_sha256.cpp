// SHA-256 against NIST CAVP's byte-oriented ShortMsg and LongMsg, HMAC-SHA-256
// against RFC 4231, and pieces against one call.
#include "sha256.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct known_answer {
    std::vector<std::uint8_t> key;  // HMAC only
    std::vector<std::uint8_t> message;
    std::string digest;
};

// The "Len = " records of a CAVS or RFC 4231 file: Len counts message bits,
// and a Msg of "00" with Len 0 is the empty message.
std::vector<known_answer> read_known_answers(const std::string& path)
{
    std::vector<known_answer> cases;
    long bits = -1;
    known_answer current;
    for (const std::string& line : read_lines(path)) {
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos || line[0] == '#')
            continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "Len") {
            bits = std::stol(value);
            current = known_answer{};
        } else if (name == "Key") {
            current.key = from_hex(value);
        } else if (name == "Msg") {
            current.message = from_hex(value);
            if (bits == 0)
                current.message.clear();
        } else if (name == "MD") {
            current.digest = value;
            cases.push_back(current);
        }
    }
    return cases;
}

std::string hex(const sha256_digest& d)
{
    return to_hex(d.data(), d.size());
}

TEST(Sha256, NistShortAndLongMessages)
{
    for (const char* file : {"sha256/SHA256ShortMsg.rsp", "sha256/SHA256LongMsg.rsp"}) {
        const std::vector<known_answer> cases = read_known_answers(vector_path(file));
        ASSERT_GT(cases.size(), 60u) << file;
        for (const known_answer& c : cases)
            EXPECT_EQ(hex(sha256(c.message.data(), c.message.size())), c.digest)
                << file << ", " << c.message.size() << " bytes";
    }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    const std::vector<known_answer> cases = read_known_answers(vector_path("sha256/SHA256LongMsg.rsp"));
    ASSERT_FALSE(cases.empty());
    const unsigned seed = test_seed();
    std::mt19937 random(seed);
    for (const known_answer& c : cases) {
        sha256_state state;
        sha256_init(&state);
        std::size_t at = 0;
        while (at < c.message.size()) {
            const std::size_t piece = std::min<std::size_t>(random() % 130, c.message.size() - at);
            sha256_update(&state, c.message.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(hex(sha256_final(&state)), c.digest) << c.message.size() << " bytes, seed " << seed;
    }
}

TEST(HmacSha256, Rfc4231)
{
    const std::vector<known_answer> cases = read_known_answers(vector_path("hmac/rfc-4231-sha256.txt"));
    ASSERT_GE(cases.size(), 6u);
    for (const known_answer& c : cases)
        EXPECT_EQ(hex(hmac_sha256(c.key.data(), c.key.size(), c.message.data(), c.message.size())), c.digest)
            << c.key.size() << "-byte key, " << c.message.size() << "-byte message";
}

TEST(EqualConstantTime, TellsEveryDifferingByte)
{
    std::uint8_t a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t b[16];
    std::copy(a, a + 16, b);
    EXPECT_TRUE(equal_constant_time(a, b, 16));
    for (int i = 0; i < 16; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            b[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(equal_constant_time(a, b, 16)) << "byte " << i << " bit " << bit;
            b[i] ^= static_cast<std::uint8_t>(1 << bit);
        }
    EXPECT_TRUE(equal_constant_time(a, b, 0));
}

}  // namespace
