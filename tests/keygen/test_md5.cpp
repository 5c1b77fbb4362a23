// MD5 against the RFC 1321 A.5 test suite.
#include "md5.h"
#include "test_support.h"

#include <gtest/gtest.h>

TEST(Md5, Rfc1321TestSuite)
{
    int cases = 0;
    for (const std::string& line : read_lines(vector_path("md5/rfc1321-A5.tsv"))) {
        if (!line.empty() && line[0] == '#')
            continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string input = line.substr(0, tab);
        std::uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), digest);
        EXPECT_EQ(to_hex(digest, sizeof digest), line.substr(tab + 1)) << input;
        ++cases;
    }
    EXPECT_EQ(cases, 7);
}
