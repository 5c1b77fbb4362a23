// The module's entry points called in this process: what no host double
// can show from outside (an exception thrown inside a call) and the reading
// of the maximum age.
#include "auth_module.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace {

int lookups_before_throw = 0;

const char16_t* PLAT_CDECL throwing_lookup(host_word, const char16_t*, host_word)
{
    if (lookups_before_throw-- <= 0)
        throw std::runtime_error("host parameter store failed");
    return nullptr;
}

TEST(EntryPoints, NothingThrownLeavesACall)
{
    const HostInterface host{0, throwing_lookup};
    for (int before : {0, 1}) {  // the first lookup, then the second
        lookups_before_throw = before;
        std::uint32_t status = 7, skip = 0;
        std::int32_t result = -1;
        EXPECT_NO_THROW(result = XGDKExtSubmit(0, &host, u"jsmith", u"token", 0, 0, &status, &skip));
        EXPECT_EQ(result, 4);
        EXPECT_EQ(status, 7u);  // refused before the status word is set
    }
}

TEST(EntryPoints, MaximumAgeInSeconds)
{
    const struct {
        const char* minutes;
        std::int32_t seconds;
    } cases[] = {
        {"5", 300},
        {" +10x", 600},
        {"-5", -300},
        {"abc", 0},
        {"", 0},
        {"35791394", 2147483640},
        {"35791395", INT32_MAX},  // 2147483700 would wrap
        {"4294967296", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-35791394", -2147483640},
        {"-35791395", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(max_life_seconds(c.minutes), c.seconds) << c.minutes;
}

}  // namespace
