// The two windows of the token check, at their edges: the token's age
// (auth_judge) and the previous key's time after a rotation
// (previous_key_honoured). The process tests reach both only through a
// whole logon; a fault here names the function.
#include "auth_check.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

const std::int32_t NOW = 1797000000;  // a Monday in December 2026

// Seconds `at` moved by `by`, wrapping in 32 bits as the module's clock does.
std::int32_t shifted(std::int32_t at, std::int64_t by)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(at) + static_cast<std::uint32_t>(by));
}

TokenData token_of(const char* version, const char* user, std::int32_t ctime)
{
    TokenData t{};
    std::strncpy(t.version, version, sizeof t.version - 1);
    std::strncpy(t.user, user, sizeof t.user - 1);
    t.ctime = ctime;
    return t;
}

// A token read in `format`: 1.0 deciphered, 2.0 opened by its seal, 3.0 by
// its signature.
auth_evidence evidence_of(token_format format, const TokenData* token, bool parsed = true, bool seal_broken = false)
{
    return auth_evidence{format, seal_broken, parsed, token};
}

auth_policy policy_of(std::int32_t max_life, token_format min_format = TOKEN_FORMAT_1_0)
{
    auth_policy policy;
    policy.max_life = max_life;
    policy.min_format = min_format;
    return policy;
}

TEST(AuthJudge, AgeWindowIsOpenAtBothEnds)
{
    // age = now - issue time; accepted for -max_life < age < max_life.
    const struct {
        std::int32_t max_life;
        std::int64_t age;
        auth_reason want;
    } cases[] = {
        {300, 0, AUTH_ACCEPTED},
        {300, 299, AUTH_ACCEPTED},
        {300, 300, AUTH_TOO_OLD},
        {300, 301, AUTH_TOO_OLD},
        {300, -299, AUTH_ACCEPTED},
        {300, -300, AUTH_IN_FUTURE},
        {300, -301, AUTH_IN_FUTURE},
        {1, 0, AUTH_ACCEPTED},
        {1, 1, AUTH_TOO_OLD},
        {1, -1, AUTH_IN_FUTURE},
        // 0 and below: no token is young enough.
        {0, 0, AUTH_TOO_OLD},
        {0, -1, AUTH_IN_FUTURE},
        {0, 1, AUTH_TOO_OLD},
        {-300, 0, AUTH_TOO_OLD},
        {-300, -299, AUTH_TOO_OLD},
        {-300, -301, AUTH_IN_FUTURE},
        {-300, 301, AUTH_TOO_OLD},
        {INT32_MIN, 0, AUTH_TOO_OLD},
        {INT32_MIN, INT32_MIN, AUTH_TOO_OLD},
        // The largest setting: everything but the far ends of the range.
        {INT32_MAX, INT32_MAX - 1, AUTH_ACCEPTED},
        {INT32_MAX, INT32_MAX, AUTH_TOO_OLD},
        {INT32_MAX, -(static_cast<std::int64_t>(INT32_MAX) - 1), AUTH_ACCEPTED},
        {INT32_MAX, -static_cast<std::int64_t>(INT32_MAX), AUTH_IN_FUTURE},
        {INT32_MAX, INT32_MIN, AUTH_IN_FUTURE},
    };
    for (const token_format_facts& f : TOKEN_FORMATS)
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << f.version << " max_life " << c.max_life << " age " << c.age);
            const TokenData token = token_of(f.version, "jsmith", shifted(NOW, -c.age));
            std::int32_t age = 12345;
            EXPECT_EQ(auth_judge("jsmith", evidence_of(f.format, &token), NOW, policy_of(c.max_life), &age), c.want);
            EXPECT_EQ(age, static_cast<std::int32_t>(c.age));
        }
}

TEST(AuthJudge, AgeWrapsIn32Bits)
{
    // Either side of the wrap of signed 32-bit seconds (2038-01-19): the
    // age is the short way round.
    const struct {
        std::int32_t now, ctime;
        std::int32_t age;
        auth_reason want;
    } cases[] = {
        {INT32_MIN + 10, INT32_MAX - 9, 20, AUTH_ACCEPTED},
        {INT32_MAX - 9, INT32_MIN + 10, -20, AUTH_ACCEPTED},
        {INT32_MIN, INT32_MAX - 299, 300, AUTH_TOO_OLD},
        {INT32_MAX - 299, INT32_MIN, -300, AUTH_IN_FUTURE},
        {INT32_MIN, INT32_MAX - 298, 299, AUTH_ACCEPTED},
        {INT32_MIN, INT32_MAX, 1, AUTH_ACCEPTED},
        // Half the range apart, either way: read as issued in the future.
        {0, INT32_MIN, INT32_MIN, AUTH_IN_FUTURE},
        {INT32_MIN, 0, INT32_MIN, AUTH_IN_FUTURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "now " << c.now << " ctime " << c.ctime);
        const TokenData token = token_of("1.0", "jsmith", c.ctime);
        std::int32_t age = 0;
        EXPECT_EQ(auth_judge("jsmith", evidence_of(TOKEN_FORMAT_1_0, &token), c.now, policy_of(300), &age), c.want);
        EXPECT_EQ(age, c.age);
    }
}

TEST(AuthJudge, FirstFailingComparisonDecides)
{
    const std::int32_t old = shifted(NOW, -1000);
    const struct {
        const char* what;
        token_format f;
        const char* version;
        const char* user;
        std::int32_t ctime;
        bool parsed, seal_broken;
        token_format min_format;
        auth_reason want;
    } cases[] = {
        {"another user, too old", TOKEN_FORMAT_1_0, "1.0", "mmuster", old, true, false, TOKEN_FORMAT_1_0,
         AUTH_OTHER_USER},
        {"another user, wrong version", TOKEN_FORMAT_2_0, "1.0", "mmuster", NOW, true, false, TOKEN_FORMAT_1_0,
         AUTH_OTHER_USER},
        {"wrong version, too old", TOKEN_FORMAT_2_0, "1.0", "jsmith", old, true, false, TOKEN_FORMAT_1_0,
         AUTH_WRONG_VERSION},
        {"1.0 deciphered to 2.0", TOKEN_FORMAT_1_0, "2.0", "jsmith", NOW, true, false, TOKEN_FORMAT_1_0,
         AUTH_WRONG_VERSION},
        {"3.0 reading 2.0", TOKEN_FORMAT_3_0, "2.0", "jsmith", NOW, true, false, TOKEN_FORMAT_1_0,
         AUTH_WRONG_VERSION},
        {"1.0 where 2.0 is required, too old", TOKEN_FORMAT_1_0, "1.0", "jsmith", old, true, false,
         TOKEN_FORMAT_2_0, AUTH_BELOW_MIN_VERSION},
        {"2.0 where 2.0 is required", TOKEN_FORMAT_2_0, "2.0", "jsmith", NOW, true, false, TOKEN_FORMAT_2_0,
         AUTH_ACCEPTED},
        {"3.0 where 2.0 is required", TOKEN_FORMAT_3_0, "3.0", "jsmith", NOW, true, false, TOKEN_FORMAT_2_0,
         AUTH_ACCEPTED},
        {"2.0 too old where 2.0 is required", TOKEN_FORMAT_2_0, "2.0", "jsmith", old, true, false,
         TOKEN_FORMAT_2_0, AUTH_TOO_OLD},
        {"3.0 where 3.0 is required", TOKEN_FORMAT_3_0, "3.0", "jsmith", NOW, true, false, TOKEN_FORMAT_3_0,
         AUTH_ACCEPTED},
        {"2.0 where 3.0 is required", TOKEN_FORMAT_2_0, "2.0", "jsmith", NOW, true, false, TOKEN_FORMAT_3_0,
         AUTH_BELOW_SIGNED_VERSION},
        // What did not parse is named for how it was read, whatever its
        // noise holds.
        {"1.0 noise", TOKEN_FORMAT_1_0, "", "", 0, false, false, TOKEN_FORMAT_1_0, AUTH_NOT_A_TOKEN},
        {"1.0 noise naming the user", TOKEN_FORMAT_1_0, "9.9", "jsmith", 0, false, false, TOKEN_FORMAT_1_0,
         AUTH_NOT_A_TOKEN},
        {"broken seal", TOKEN_FORMAT_2_0, "", "", 0, false, true, TOKEN_FORMAT_1_0, AUTH_SEAL_BROKEN},
        {"bad signature", TOKEN_FORMAT_3_0, "", "", 0, false, true, TOKEN_FORMAT_1_0, AUTH_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TokenData token = token_of(c.version, c.user, c.ctime);
        EXPECT_EQ(auth_judge("jsmith", evidence_of(c.f, &token, c.parsed, c.seal_broken), NOW,
                             policy_of(300, c.min_format), nullptr),
                  c.want);
    }
}

TEST(PreviousKey, HonouredFromTheAllowanceBeforeTheRotationUntilItsLife)
{
    // since = now - the rotation time; honoured for
    // -min(max_life, life) <= since < life, the allowance never below 0.
    const struct {
        std::int32_t max_life, life;
        std::int64_t since;
        bool honoured;
    } cases[] = {
        {300, 3600, 0, true},
        {300, 3600, 3599, true},
        {300, 3600, 3600, false},
        {300, 3600, -300, true},
        {300, 3600, -301, false},
        // The allowance is never more than the life.
        {5000, 3600, -3600, true},
        {5000, 3600, -3601, false},
        {5000, 3600, 3600, false},
        // A shorter life (~kx_previous_key_life), shorter allowance.
        {300, 60, -60, true},
        {300, 60, -61, false},
        {300, 60, 59, true},
        {300, 60, 60, false},
        // No maximum age, or a negative one: no allowance.
        {0, 3600, 0, true},
        {0, 3600, -1, false},
        {-300, 3600, 0, true},
        {-300, 3600, -1, false},
        {-300, 3600, 3599, true},
        {INT32_MIN, 3600, -1, false},
        // No life, or a negative one: never honoured.
        {300, 0, 0, false},
        {300, 0, -1, false},
        {300, -60, -61, false},
        {300, -60, 0, false},
        {300, INT32_MIN, INT32_MIN, false},
        // Half the range away, either way.
        {300, 3600, INT32_MIN, false},
        {300, 3600, INT32_MAX, false},
        {INT32_MAX, INT32_MAX, INT32_MAX - 1, true},
        {INT32_MAX, INT32_MAX, -static_cast<std::int64_t>(INT32_MAX), true},
        {INT32_MAX, INT32_MAX, INT32_MIN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "max_life " << c.max_life << " life " << c.life << " since "
                                          << c.since);
        EXPECT_EQ(previous_key_honoured(shifted(NOW, -c.since), NOW, c.max_life, c.life), c.honoured);
    }
}

TEST(PreviousKey, AllowanceIsTheSmallerSettingNeverBelowZero)
{
    const struct {
        std::int32_t max_life, life, allowance;
    } cases[] = {
        {300, 3600, 300},   {5000, 3600, 3600}, {300, 300, 300},       {0, 3600, 0},
        {-300, 3600, 0},    {300, 0, 0},        {300, -60, 0},         {INT32_MIN, INT32_MAX, 0},
        {INT32_MAX, INT32_MAX, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(previous_key_allowance(c.max_life, c.life), c.allowance) << c.max_life << " " << c.life;
}

TEST(PreviousKey, WindowWrapsIn32Bits)
{
    const struct {
        std::int32_t rotated_at, now, max_life;
        bool honoured;
    } cases[] = {
        // Rotated just before the wrap, checked just after it.
        {INT32_MAX - 99, INT32_MIN + 100, 300, true},
        {INT32_MAX - 1799, INT32_MIN + 1800, 300, false},  // 3600 after
        // Rotated just after the wrap by a clock ahead, checked before it.
        {INT32_MIN + 100, INT32_MAX - 99, 300, true},  // 200 before
        {INT32_MIN + 100, INT32_MAX - 99, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rotated " << c.rotated_at << " now " << c.now);
        EXPECT_EQ(previous_key_honoured(c.rotated_at, c.now, c.max_life, 3600), c.honoured);
    }
}

}  // namespace
