// SHA-256 against NIST CAVP's byte-oriented ShortMsg and LongMsg, HMAC-SHA-256
// against RFC 4231, and pieces against one call.
#include "sha256.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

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

// A key prepared once serves every message alike: the vectors under each
// key in turn, each message twice, from the same prepared states.
TEST(HmacSha256, APreparedKeyServesManyMessages)
{
    const std::vector<known_answer> cases = read_known_answers(vector_path("hmac/rfc-4231-sha256.txt"));
    ASSERT_GE(cases.size(), 6u);
    for (const known_answer& c : cases) {
        hmac_sha256_key prepared;
        hmac_sha256_prepare(&prepared, c.key.data(), c.key.size());
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(hex(hmac_sha256_prepared(prepared, c.message.data(), c.message.size())), c.digest)
                << c.key.size() << "-byte key, " << c.message.size() << "-byte message, use " << twice;
    }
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
