// The module's entry points called in this process: what no host double
// can show from outside (an exception thrown inside a call) and the reading
// of the maximum age.
#include "auth_module.h"
#include "auth_check.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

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

// Host strings with no terminator among the 509 units that 255 bytes can
// take, each ending where readable memory ends: every one refuses the
// logon, and none is read past its end.
const char16_t* unterminated_parameter = nullptr;
std::u16string named;

const char16_t* PLAT_CDECL unterminated_lookup(host_word, const char16_t* name, host_word)
{
    return name == named ? unterminated_parameter : nullptr;
}

TEST(EntryPoints, UnterminatedHostStrings)
{
    char16_t* unterminated = guarded_units(509, u'1');
    ASSERT_NE(unterminated, nullptr);
    unterminated_parameter = unterminated;
    const HostInterface host{0, unterminated_lookup};
    // Every parameter of the table but a switch, which is off when it does
    // not convert.
    for (const host_parameter& row : HOST_PARAMETERS) {
        if (row.reading == HOST_SWITCH)
            continue;
        SCOPED_TRACE(row.name);
        char16_t name[HOST_NAME_SIZE];
        host_parameter_wide_name(row, name);
        named = name;
        std::uint32_t status = 7, skip = 0;
        EXPECT_EQ(XGDKExtSubmit(0, &host, u"jsmith", u"NULL", 0, 0, &status, &skip), 4);
        EXPECT_EQ(status, 7u);  // refused while the parameters are read
    }
    named = u"none";
    std::uint32_t status = 7, skip = 0;
    EXPECT_EQ(XGDKExtSubmit(0, &host, unterminated, u"NULL", 0, 0, &status, &skip), 4);
    EXPECT_EQ(XGDKExtSubmit(0, &host, u"jsmith", unterminated, 0, 0, &status, &skip), 4);
    EXPECT_EQ(status, 0u);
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
