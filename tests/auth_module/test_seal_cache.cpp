// The seal states kept between logons (shared_key_seal_states): whatever
// the cache holds, under threads and rotation and for keys that differ in
// one byte, every logon's verdict is the one the key files on disk give for
// the whole of the call.
#include "auth_check.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "rotation_readers.h"
#include "test_support.h"
#include "token.h"
#include "wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A 2.0 token for jsmith at `now`, sealed under the 24 key bytes `bytes`
// without the cache.
std::string sealed_under(const std::uint8_t* bytes, std::int32_t now)
{
    shared_key key{};
    std::copy(bytes, bytes + KEY_FILE_KEY_BYTES, key.bytes.begin());
    sha256_digest seal_key = shared_key_seal(key);
    const std::string token = IssueSealedToken(seal_key, "jsmith", std::to_string(now).c_str());
    crypto_wipe(seal_key.data(), seal_key.size());
    return token;
}

// Two keys that differ in one byte only, at each position in turn: the
// cache holds the first when the key file is replaced by the second, and
// each token is judged under the key file's own key alone, never under the
// state of a cached key that shares the other 23 bytes.
TEST(SealCache, AKeyOneByteApartIsAnotherKey)
{
    const std::string dir = make_temp_dir();
    const std::string key_path = dir + "/tarvolin.key";
    const std::int32_t now = 1766275200;
    const auth_settings settings{key_path.c_str(), now, rotation_policy()};
    std::uint8_t first[KEY_FILE_KEY_BYTES];
    for (int i = 0; i < KEY_FILE_KEY_BYTES; ++i)
        first[i] = static_cast<std::uint8_t>(0x5b + 13 * i);
    const std::string first_token = sealed_under(first, now);
    for (int at = 0; at < KEY_FILE_KEY_BYTES; ++at) {
        std::uint8_t second[KEY_FILE_KEY_BYTES];
        std::copy(first, first + KEY_FILE_KEY_BYTES, second);
        second[at] ^= 1;
        const std::string second_token = sealed_under(second, now);
        replace_text(key_path, b64_encode(first, sizeof first));
        EXPECT_EQ(authentication_decide(settings, "jsmith", first_token.c_str(), nullptr).reason, AUTH_ACCEPTED)
            << "byte " << at;
        replace_text(key_path, b64_encode(second, sizeof second));
        EXPECT_EQ(authentication_decide(settings, "jsmith", first_token.c_str(), nullptr).reason, AUTH_SEAL_BROKEN)
            << "the first key's token under the second key, one byte apart at " << at;
        EXPECT_EQ(authentication_decide(settings, "jsmith", second_token.c_str(), nullptr).reason, AUTH_ACCEPTED)
            << "the second key's own token, one byte apart at " << at;
    }
    remove_tree(dir);
}

TEST(SealCache, VerdictsFollowTheKeyFilesUnderThreadsAndRotation)
{
    const std::string dir = make_temp_dir();
    const std::string key_path = dir + "/tarvolin.key";
    const std::int32_t now = 1766275200;
    const std::string time_text = std::to_string(now);
    rotation_setup setup{key_path, previous_key_path(key_path.c_str()), {}, {}, {},
                         auth_settings{nullptr, now, rotation_policy()}};
    setup.settings.key_path = setup.current_path.c_str();

    // Three keys, the previous one replaced at `now`; a 2.0 and a 1.0 token
    // under each.
    for (int k = 0; k < ROTATION_KEYS; ++k) {
        std::uint8_t bytes[KEY_FILE_KEY_BYTES];
        for (int i = 0; i < KEY_FILE_KEY_BYTES; ++i)
            bytes[i] = static_cast<std::uint8_t>(0x11 * (k + 1) + 7 * i);
        setup.current_text[k] = b64_encode(bytes, sizeof bytes);
        setup.previous_text[k] = previous_key_text(setup.current_text[k], now);
        replace_text(key_path, setup.current_text[k]);
        const std::optional<shared_key> key = load_shared_key(key_path.c_str(), nullptr);
        ASSERT_TRUE(key) << k;
        setup.tokens[k] = {{IssueSealedToken(shared_key_seal(*key), "jsmith", time_text.c_str()), AUTH_ACCEPTED,
                            AUTH_ACCEPTED, AUTH_SEAL_BROKEN},
                           {IssueToken(&key->schedule, token_facts(TOKEN_FORMAT_1_0).version, "jsmith", time_text.c_str()), AUTH_ACCEPTED,
                            AUTH_ACCEPTED, AUTH_NOT_A_TOKEN}};
    }
    expect_verdicts_follow_rotation(setup);
    remove_tree(dir);
}

}  // namespace
