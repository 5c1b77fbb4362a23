#include "rotation_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

auth_policy rotation_policy()
{
    auth_policy policy;
    policy.max_life = 3600;
    return policy;
}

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

namespace {

enum { READERS = 8, ROTATIONS = 24 };

}  // namespace

void expect_verdicts_follow_rotation(const rotation_setup& setup)
{
    replace_text(setup.previous_path, setup.previous_text[2]);
    replace_text(setup.current_path, setup.current_text[0]);

    // Even: settled in state generation / 2; odd: files being replaced.
    std::atomic<int> generation{0};
    std::atomic<bool> done{false};
    std::atomic<long> settled{0}, wrong{0};
    // Settled logons counted in each state. The writer moves on only once
    // every reader could have had a turn in the state (or after a long
    // while), so that a slow machine still sees each state, not a few.
    std::atomic<long> in_state[ROTATIONS + 1] = {};

    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r)
        readers.emplace_back([&, r] {
            for (long n = 0; !done.load() || n < 50; ++n) {
                const int k = static_cast<int>((r + n) % ROTATION_KEYS);
                const std::vector<rotation_token>& tokens = setup.tokens[k];
                const std::size_t pick = (n / ROTATION_KEYS + r) % 8 == 0 && tokens.size() > 1 ? 1 : 0;
                const int before = generation.load();
                const auth_decision d =
                    authentication_decide(setup.settings, "jsmith", tokens[pick].text.c_str(), nullptr);
                if (before % 2 != 0 || generation.load() != before)
                    continue;  // the files changed during the call: either verdict may stand
                const int s = before / 2;
                const bool current = k == s % ROTATION_KEYS, previous = k == (s + 2) % ROTATION_KEYS;
                const rotation_token& t = tokens[pick];
                const auth_reason expected = current ? t.as_current : previous ? t.as_previous : t.refused;
                ++settled;
                ++in_state[s];
                if (d.reason != expected || d.previous_used != (previous && expected == AUTH_ACCEPTED))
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
        replace_text(setup.previous_path, setup.previous_text[s % ROTATION_KEYS]);
        replace_text(setup.current_path, setup.current_text[(s + 1) % ROTATION_KEYS]);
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
}
