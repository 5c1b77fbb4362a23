// SHA-512 against NIST CAVP's byte-oriented ShortMsg and LongMsg, and
// pieces of any size against one call.
#include "sha512.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string hex(const sha512_digest& d)
{
    return to_hex(d.data(), d.size());
}

TEST(Sha512, NistShortAndLongMessages)
{
    for (const char* file : {"sha512/SHA512ShortMsg.rsp", "sha512/SHA512LongMsg.rsp"}) {
        const std::vector<known_answer> cases = read_known_answers(vector_path(file));
        ASSERT_GT(cases.size(), 120u) << file;
        for (const known_answer& c : cases)
            EXPECT_EQ(hex(sha512(c.message.data(), c.message.size())), c.digest)
                << file << ", " << c.message.size() << " bytes";
    }
}

TEST(Sha512, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    const unsigned seed = test_seed();
    std::mt19937 random(seed);
    for (const char* file : {"sha512/SHA512ShortMsg.rsp", "sha512/SHA512LongMsg.rsp"}) {
        const std::vector<known_answer> cases = read_known_answers(vector_path(file));
        ASSERT_FALSE(cases.empty());
        for (const known_answer& c : cases) {
            sha512_state state;
            sha512_init(&state);
            std::size_t at = 0;
            while (at < c.message.size()) {
                // Pieces of 0 to 260 bytes: within a block, filling one, and across two.
                const std::size_t piece = std::min<std::size_t>(random() % 261, c.message.size() - at);
                sha512_update(&state, c.message.data() + at, piece);
                at += piece;
            }
            EXPECT_EQ(hex(sha512_final(&state)), c.digest) << c.message.size() << " bytes, seed " << seed;
        }
    }
}

}  // namespace
