// The public key tables kept between logons (ed25519_key_cache.cpp) under
// threads and rotation: while tarvolin.pub and tarvolin.pub.previous rotate
// through three key pairs, every logon's verdict on a 3.0 token is the one
// the files on disk give for the whole of the call, though the cache holds
// two of the three keys' tables at a time.
#include "auth_check.h"
#include "keyfile.h"
#include "layout.h"
#include "rotation_readers.h"
#include "signkey.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PublicKeyCache, VerdictsFollowThePublicKeyFilesUnderThreadsAndRotation)
{
    const std::string dir = make_temp_dir();
    const std::string key_path = dir + "/tarvolin.key";
    const std::string public_path = path_beside(key_path, LAYOUT_PUBLIC_KEY_FILE);
    const std::int32_t now = 1766275200;
    const std::string time_text = std::to_string(now);
    rotation_setup setup{public_path, previous_public_key_path(public_path), {}, {}, {},
                         auth_settings{key_path.c_str(), now, rotation_policy()}};

    // Three pairs, the previous public key replaced at `now`; under each a
    // token, and one whose signature holds but which is too old: refused as
    // such under the public key, and under the previous one for the
    // signature the public key refused.
    const std::string old_text = std::to_string(now - 4000);
    for (int k = 0; k < ROTATION_KEYS; ++k) {
        signing_key pair{};
        for (int i = 0; i < ED25519_SEED_SIZE; ++i)
            pair.seed[i] = static_cast<std::uint8_t>(0x2b * (k + 1) + 5 * i);
        ed25519_public_key(pair.seed, pair.public_key.data());
        setup.current_text[k] = sign_file_text(pair.public_key.data()) + "\n";
        setup.previous_text[k] = previous_key_text(sign_file_text(pair.public_key.data()), now);
        setup.tokens[k] = {
            {IssueSignedToken(pair.seed, pair.public_key.data(), "jsmith", time_text.c_str()), AUTH_ACCEPTED,
             AUTH_ACCEPTED, AUTH_BAD_SIGNATURE},
            {IssueSignedToken(pair.seed, pair.public_key.data(), "jsmith", old_text.c_str()), AUTH_TOO_OLD,
             AUTH_BAD_SIGNATURE, AUTH_BAD_SIGNATURE}};
    }
    expect_verdicts_follow_rotation(setup);
    remove_tree(dir);
}

}  // namespace
