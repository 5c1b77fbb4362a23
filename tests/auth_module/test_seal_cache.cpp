// The seal states kept between logons (shared_key_seal_states): whatever
// the cache holds, under threads and rotation and for keys that differ in
// one byte, every logon's verdict is the one the key files on disk give for
// the whole of the call.
#include "auth_check.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"
#include "wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes `text` as the whole file at `path`, trying again while a reader
// holds it open where the system lets no writer in meanwhile.
void replace_text(const std::string& path, const std::string& text)
{
    for (;;) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
            if (std::fclose(f) == 0 && whole)
                return;
        }
        std::this_thread::yield();
    }
}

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
    auth_settings settings{};
    settings.key_path = key_path.c_str();
    settings.max_life = 3600;
    settings.previous_life = 3600;
    settings.now = now;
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

enum { KEYS = 3, READERS = 8, ROTATIONS = 24 };

TEST(SealCache, VerdictsFollowTheKeyFilesUnderThreadsAndRotation)
{
    const std::string dir = make_temp_dir();
    const std::string key_path = dir + "/tarvolin.key";
    const std::string previous_path = previous_key_path(key_path.c_str());
    const std::int32_t now = 1766275200;
    const std::string time_text = std::to_string(now);

    // Three keys. In the settled state s the key file holds key s % 3 and
    // the previous key file key (s + 2) % 3, replaced at `now`: a token
    // under the one left over is refused. A 2.0 and a 1.0 token under each.
    std::string key_text[KEYS];
    std::string tokens[KEYS][2];
    for (int k = 0; k < KEYS; ++k) {
        std::uint8_t bytes[KEY_FILE_KEY_BYTES];
        for (int i = 0; i < KEY_FILE_KEY_BYTES; ++i)
            bytes[i] = static_cast<std::uint8_t>(0x11 * (k + 1) + 7 * i);
        key_text[k] = b64_encode(bytes, sizeof bytes);
        replace_text(key_path, key_text[k]);
        const std::optional<shared_key> key = load_shared_key(key_path.c_str(), nullptr);
        ASSERT_TRUE(key) << k;
        tokens[k][0] = IssueSealedToken(shared_key_seal(*key), "jsmith", time_text.c_str());
        tokens[k][1] = IssueToken(&key->schedule, TOKEN_VERSION_1, "jsmith", time_text.c_str());
    }
    replace_text(previous_path, previous_key_text(key_text[2], now));
    replace_text(key_path, key_text[0]);

    // Even: settled in state generation / 2; odd: files being replaced.
    std::atomic<int> generation{0};
    std::atomic<bool> done{false};
    std::atomic<long> settled{0}, wrong{0};
    // Settled logons counted in each state. The writer moves on only once
    // every reader could have had a turn in the state (or after a long
    // while), so that a slow machine still sees each state, not a few.
    std::atomic<long> in_state[ROTATIONS + 1] = {};
    const auth_settings settings{key_path.c_str(), 3600, 3600, now, false, false};

    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r)
        readers.emplace_back([&, r] {
            for (long n = 0; !done.load() || n < 50; ++n) {
                const int k = static_cast<int>((r + n) % KEYS);
                const int format = static_cast<int>((n / KEYS + r) % 8 == 0);  // mostly 2.0
                const int before = generation.load();
                const auth_decision d = authentication_decide(settings, "jsmith", tokens[k][format].c_str(), nullptr);
                if (before % 2 != 0 || generation.load() != before)
                    continue;  // the files changed during the call: either verdict may stand
                const int s = before / 2;
                const bool current = k == s % KEYS, previous = k == (s + 2) % KEYS;
                const auth_reason expected = current || previous ? AUTH_ACCEPTED
                                             : format == 0     ? AUTH_SEAL_BROKEN
                                                               : AUTH_NOT_A_TOKEN;
                ++settled;
                ++in_state[s];
                if (d.reason != expected || (d.reason == AUTH_ACCEPTED && d.previous_used != previous))
                    ++wrong;
            }
        });

    const auto wait_for_logons_in = [&](int s) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (in_state[s].load() < 2 * READERS && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int s = 0; s < ROTATIONS; ++s) {
        wait_for_logons_in(s);
        ++generation;
        replace_text(previous_path, previous_key_text(key_text[s % KEYS], now));
        replace_text(key_path, key_text[(s + 1) % KEYS]);
        ++generation;
    }
    wait_for_logons_in(ROTATIONS);
    done = true;
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(wrong.load(), 0) << "of " << settled.load() << " logons in a settled state";
    // The check saw the keys change under it: logons in every settled
    // state, each key in turn current, previous and refused.
    for (int s = 0; s <= ROTATIONS; ++s)
        EXPECT_GT(in_state[s].load(), 0) << "no settled logon in state " << s;
    remove_tree(dir);
}

}  // namespace
