// The seal states kept between logons (shared_key_seal_states) under
// threads and rotation: whatever the cache holds, every logon's verdict is
// the one the key files on disk give for the whole of the call.
#include "auth_check.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "rotation_readers.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SealCache, VerdictsFollowTheKeyFilesUnderThreadsAndRotation)
{
    const std::string dir = make_temp_dir();
    const std::string key_path = dir + "/tarvolin.key";
    const std::int32_t now = 1766275200;
    const std::string time_text = std::to_string(now);
    rotation_setup setup{key_path, previous_key_path(key_path.c_str()), {}, {}, {},
                         auth_settings{nullptr, now, auth_policy{3600, 3600, TOKEN_FORMAT_1_0}}};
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
