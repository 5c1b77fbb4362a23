// The check of 3.1 tokens as a gateway makes it (authentication_decide):
// what binds a token (its audience, the replay store) decided after every
// other check and only then, the formats a binding refuses, and the
// previous public key, which counts only beside a public key that loads.
#include "auth_check.h"
#include "keyfile.h"
#include "layout.h"
#include "signkey.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

const std::int32_t NOW = 1797000000;

signing_key pair_of(int k)
{
    signing_key pair{};
    for (int i = 0; i < ED25519_SEED_SIZE; ++i)
        pair.seed[i] = static_cast<std::uint8_t>(0x3d * (k + 1) + 7 * i);
    ed25519_public_key(pair.seed, pair.public_key.data());
    return pair;
}

class BoundCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir();
        key_path_ = dir_ + "/tarvolin.key";
        public_path_ = path_beside(key_path_, LAYOUT_PUBLIC_KEY_FILE);
        write_file(public_path_, sign_file_text(pairs_[0].public_key.data()) + "\n");
        store_ = dir_ + "/replay.store";
    }
    void TearDown() override { remove_tree(dir_); }

    std::string bound(const char* user, std::int32_t ctime, const std::string& audience, std::uint8_t nonce_byte,
                      int k = 0) const
    {
        token_binding b{audience, {}};
        for (std::size_t i = 0; i < TOKEN_NONCE_SIZE; ++i)
            b.nonce[i] = static_cast<std::uint8_t>(nonce_byte + i);
        return IssueBoundToken(pairs_[k].seed, pairs_[k].public_key.data(), user, std::to_string(ctime).c_str(), b);
    }
    std::string signed30(const char* user, std::int32_t ctime) const
    {
        return IssueSignedToken(pairs_[0].seed, pairs_[0].public_key.data(), user, std::to_string(ctime).c_str());
    }
    // What binds the tokens: the two host parameters' values, each unset
    // when nothing.
    struct binding {
        std::optional<std::string> audiences, replay_store;
    };
    auth_decision decide(const std::string& token, const binding* bound, token_format min_format = TOKEN_FORMAT_1_0,
                         const char* login = "jsmith")
    {
        auth_policy policy;
        policy.min_format = min_format;
        if (bound) {
            policy.audiences = bound->audiences;
            policy.replay_store = bound->replay_store;
        }
        return authentication_decide(auth_settings{key_path_.c_str(), NOW, policy}, login, token.c_str(), nullptr);
    }
    binding audiences(const std::string& list) const { return binding{list, std::nullopt}; }
    binding single_use(const std::string& path) const { return binding{std::nullopt, path}; }

    const signing_key pairs_[2] = {pair_of(0), pair_of(1)};
    std::string dir_, key_path_, public_path_, store_;
};

TEST_F(BoundCheck, AcceptedWithItsAudienceAndNonce)
{
    const auth_decision d = decide(bound("jsmith", NOW - 10, "/sap", 0xf0), nullptr);
    EXPECT_EQ(d.reason, AUTH_ACCEPTED);
    EXPECT_EQ(d.format, TOKEN_FORMAT_3_1);
    EXPECT_TRUE(d.bound);
    EXPECT_EQ(d.audience, "/sap");
    EXPECT_EQ(token_nonce_hex(d.nonce.data()), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_STREQ(d.token.version, "3.1");
    EXPECT_STREQ(d.token.user, "jsmith");
    EXPECT_EQ(d.token.ctime, NOW - 10);
    EXPECT_EQ(d.age, 10);
}

TEST_F(BoundCheck, AudienceListDecidesAfterEveryOtherCheck)
{
    const binding sap_qas = audiences(" /sap, /qas ,,");
    ASSERT_EQ(audience_list(*sap_qas.audiences), (std::vector<std::string>{"/sap", "/qas"}));
    const binding none = audiences("");
    const struct {
        const char* what;
        std::string token;
        const binding* bound;
        const char* login;
        auth_reason want;
    } cases[] = {
        {"listed", bound("jsmith", NOW, "/sap", 1), &sap_qas, "jsmith", AUTH_ACCEPTED},
        {"the other listed", bound("jsmith", NOW, "/qas", 1), &sap_qas, "jsmith", AUTH_ACCEPTED},
        {"not listed", bound("jsmith", NOW, "/prd", 1), &sap_qas, "jsmith", AUTH_WRONG_AUDIENCE},
        {"a listed path's prefix", bound("jsmith", NOW, "/sa", 1), &sap_qas, "jsmith", AUTH_WRONG_AUDIENCE},
        {"no audience", bound("jsmith", NOW, "", 1), &sap_qas, "jsmith", AUTH_WRONG_AUDIENCE},
        {"an empty list takes none", bound("jsmith", NOW, "/sap", 1), &none, "jsmith", AUTH_WRONG_AUDIENCE},
        // The checks before it decide first.
        {"too old and not listed", bound("jsmith", NOW - 300, "/prd", 1), &sap_qas, "jsmith", AUTH_TOO_OLD},
        {"another user, not listed", bound("jsmith", NOW, "/prd", 1), &sap_qas, "jdoe", AUTH_OTHER_USER},
        {"another key, not listed", bound("jsmith", NOW, "/prd", 1, 1), &sap_qas, "jsmith", AUTH_BAD_SIGNATURE},
        // Formats that name no audience are refused at once.
        {"3.0", signed30("jsmith", NOW), &sap_qas, "jsmith", AUTH_BELOW_BOUND_VERSION},
        {"1.0 or 2.0 text", "NULL", &sap_qas, "jsmith", AUTH_BELOW_BOUND_VERSION},
        {"3.0 without a binding", signed30("jsmith", NOW), nullptr, "jsmith", AUTH_ACCEPTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide(c.token, c.bound, TOKEN_FORMAT_1_0, c.login).reason, c.want);
    }
    EXPECT_EQ(decide(signed30("jsmith", NOW), nullptr, TOKEN_FORMAT_3_1).reason, AUTH_BELOW_BOUND_VERSION);
    EXPECT_EQ(decide(bound("jsmith", NOW, "/prd", 1), nullptr, TOKEN_FORMAT_3_1).reason, AUTH_ACCEPTED);
    // 3.0 as the minimum takes 3.1 as well.
    EXPECT_EQ(decide(bound("jsmith", NOW, "/prd", 1), nullptr, TOKEN_FORMAT_3_0).reason, AUTH_ACCEPTED);
}

TEST_F(BoundCheck, ReplayStoreTakesEachTokenOnce)
{
    const binding store = single_use(store_);
    const std::string first = bound("jsmith", NOW, "/sap", 1);
    // A token refused for anything else is never entered.
    EXPECT_EQ(decide(first, &store, TOKEN_FORMAT_1_0, "jdoe").reason, AUTH_OTHER_USER);
    const binding both{"/qas", store_};
    EXPECT_EQ(decide(first, &both).reason, AUTH_WRONG_AUDIENCE);
    EXPECT_EQ(decide(first, &store).reason, AUTH_ACCEPTED);
    const auth_decision again = decide(first, &store);
    EXPECT_EQ(again.reason, AUTH_REPLAYED);
    EXPECT_EQ(again.first_used, NOW);
    EXPECT_EQ(decide(first, &store).reason, AUTH_REPLAYED);
    // A second logon of the user in the same second: another nonce.
    EXPECT_EQ(decide(bound("jsmith", NOW, "/sap", 2), &store).reason, AUTH_ACCEPTED);
    // Other formats name no nonce: refused where the store is set.
    EXPECT_EQ(decide(signed30("jsmith", NOW), &store).reason, AUTH_BELOW_BOUND_VERSION);
    // Without the store, the same token is taken again: nothing else changed.
    EXPECT_EQ(decide(first, nullptr).reason, AUTH_ACCEPTED);
}

TEST_F(BoundCheck, StoreThatCannotBeUsedRefusesEveryBoundToken)
{
    write_file(dir_ + "/short.store", std::string(4096, '\0'));
    const struct {
        const char* what;
        std::string path;
        const char* problem;
    } cases[] = {
        {"its folder is missing", dir_ + "/none/replay.store", "cannot be made in its folder: "},
        {"a folder", dir_, "is not a regular file"},
        {"not a store", dir_ + "/short.store", "is not a replay store: it has 4096 bytes, a store 4198400"},
        {"the public key file", public_path_, "is not a replay store: it has 45 bytes, a store 4198400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const binding store = single_use(c.path);
        const auth_decision d = decide(bound("jsmith", NOW, "/sap", 3), &store);
        EXPECT_EQ(d.reason, AUTH_STORE_UNUSABLE);
        EXPECT_EQ(d.store_problem.compare(0, std::strlen(c.problem), c.problem), 0) << d.store_problem;
    }
}

TEST_F(BoundCheck, PreviousPublicKeyCountsOnlyBesideOneThatLoads)
{
    // The public key is pair 1's; pair 0's is the previous one, replaced a
    // minute ago and honoured.
    const std::string previous = previous_public_key_path(public_path_);
    write_file(previous, previous_key_text(sign_file_text(pairs_[0].public_key.data()), NOW - 60));
    std::vector<std::uint8_t> neutral(32, 0);
    neutral[0] = 1;  // the neutral point, of order 1: under it anyone signs
    const std::string small_order = sign_file_text(neutral.data());
    const struct {
        const char* what;
        bool present;
        std::string content;
        auth_reason want;
    } cases[] = {
        {"a public key that loads", true, sign_file_text(pairs_[1].public_key.data()) + "\n", AUTH_ACCEPTED},
        {"no public key", false, "", AUTH_KEY_UNUSABLE},
        {"an empty one", true, "", AUTH_KEY_UNUSABLE},
        {"one of small order", true, small_order + "\n", AUTH_KEY_UNUSABLE},
    };
    for (token_format min_format : {TOKEN_FORMAT_1_0, TOKEN_FORMAT_3_0})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", minimum " + token_facts(min_format).version);
            remove_tree(public_path_);
            if (c.present)
                write_file(public_path_, c.content);
            const auth_decision d = decide(signed30("jsmith", NOW), nullptr, min_format);
            // Without a public key and a minimum, a 3.0 token is read as 1.0,
            // under a key file that is not there.
            const bool read_as_1_0 = !c.present && min_format == TOKEN_FORMAT_1_0;
            EXPECT_EQ(d.reason, read_as_1_0 ? AUTH_KEY_UNUSABLE : c.want);
            EXPECT_EQ(d.previous_used, c.want == AUTH_ACCEPTED);
        }
    // A public key file that is a folder.
    remove_tree(public_path_);
    std::filesystem::create_directory(public_path_);
    EXPECT_EQ(decide(signed30("jsmith", NOW), nullptr, TOKEN_FORMAT_3_0).reason, AUTH_KEY_UNUSABLE);
}

}  // namespace
