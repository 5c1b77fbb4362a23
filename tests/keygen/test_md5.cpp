// MD5 against the RFC 1321 A.5 test suite.
#include "md5.h"
#include "test_support.h"

#include <gtest/gtest.h>

TEST(Md5, Rfc1321TestSuite)
{
    const auto cases = read_tsv_pairs(vector_path("md5/rfc1321-A5.tsv"));
    EXPECT_EQ(cases.size(), 7u);
    for (const auto& [input, expected] : cases) {
        std::uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), digest);
        EXPECT_EQ(to_hex(digest, sizeof digest), expected) << input;
    }
}
