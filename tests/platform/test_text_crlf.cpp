// Text with CR LF line ends.
#include "platform.h"

#include <gtest/gtest.h>

namespace {

TEST(Platform, CrLfExpansion)
{
    EXPECT_EQ(plat_text_crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(plat_text_crlf(""), "");
}

}  // namespace
