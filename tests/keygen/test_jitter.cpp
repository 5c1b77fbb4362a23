// The clock-jitter source driven by a scripted clock.
#include "jitter.h"
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

// A clock that plays a script of counts: for count c it returns a reference
// value, c equal values, then a different one. Before each reference it
// records a copy of the state, so a test can see the state between samples.
struct scripted_clock {
    explicit scripted_clock(std::function<std::uint32_t(std::size_t)> counts) : count_of(std::move(counts)) {}
    std::function<std::uint32_t(std::size_t)> count_of;  // count of script entry i (0 = discarded)
    const jitter_state* watched = nullptr;
    std::vector<jitter_state> before_reference;
    std::vector<std::uint32_t> samples;  // the non-zero counts handed out, in order
    std::size_t entry = 0;
    std::uint32_t left = 0;
    bool in_sample = false;
    long value = 0;
    long reads = 0;

    static long read(void* context) { return static_cast<scripted_clock*>(context)->next(); }
    long next()
    {
        ++reads;
        if (!in_sample) {
            if (watched)
                before_reference.push_back(*watched);
            left = count_of(entry++);
            if (left)
                samples.push_back(left);
            in_sample = true;
            value += 2;
            return value;
        }
        if (left > 0) {
            --left;
            return value;
        }
        in_sample = false;
        return value + 1;
    }
    jitter_clock clock() { return jitter_clock{read, this}; }
};

// Low 4 bits 0, 2, ..., 14, 1, 3, ..., 15 over and over: no two neighbours
// differ by one, so every sample sets R and all 16 classes fill evenly.
std::uint32_t spread(std::size_t i)
{
    const std::uint32_t k = static_cast<std::uint32_t>(i % 16);
    return 16 + (k < 8 ? 2 * k : 2 * (k - 8) + 1);
}

// One MD5 digest of the whole pool, its two halves XORed: D[j] ^ D[j + 8].
std::array<std::uint8_t, 8> folded_digest(const std::uint8_t pool[256])
{
    std::uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(pool, 256, d);
    std::array<std::uint8_t, 8> folded;
    std::transform(d, d + 8, d + 8, folded.begin(), std::bit_xor<std::uint8_t>());
    return folded;
}

// Samples `from` up to `to` (an even number) as a refill leaves them in the
// pool: the pair 2k, 2k + 1 makes byte 255 - k, the earlier sample in the
// upper half; after 256 pairs the bytes are written again from 255.
void put_pairs(std::uint8_t pool[256], const std::vector<std::uint32_t>& samples, std::size_t from, std::size_t to)
{
    ASSERT_EQ((to - from) % 2, 0u);
    for (std::size_t k = 0; from + 2 * k < to; ++k)
        pool[255 - k % 256] =
            static_cast<std::uint8_t>((samples[from + 2 * k] & 15) << 4 | (samples[from + 2 * k + 1] & 15));
}

TEST(Log2Milli, ValuesAndTable)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0},       {1, 0},       {2, 1000},
                                                             {3, 1585},    {25, 4644},   {63, 5977},
                                                             {64, 6000},   {100, 6644},  {1000, 9966},
                                                             {65536, 16000}, {0xffffffffu, 31989}};
    for (const auto& c : cases)
        EXPECT_EQ(log2_milli(c.first), c.second) << c.first;
    for (int m = 0; m < 64; ++m)
        EXPECT_EQ(log2_milli(64 + m), 6000 + std::lround(1000 * std::log2(1 + m / 64.0))) << m;
}

TEST(Jitter, FirstRefillOfEvenSpreadStopsAtSixtyFour)
{
    jitter_state state{};
    scripted_clock clock{spread};
    std::uint8_t out[8];
    jitter_fill_with_clock(&state, out, 8, clock.clock());
    ASSERT_EQ(clock.samples.size(), 64u);
    // 63 counted samples (the first is not): 15 classes of 4 and one of 3.
    std::uint32_t total = 0;
    for (std::uint32_t b : state.bucket_counts)
        total += b;
    EXPECT_EQ(total, 63u);
    const std::uint32_t s = 15 * 4 * (6000 - 2000) + 3 * (6000 - 1585);
    EXPECT_EQ(state.next_check, 96000u * 64 / s);
    EXPECT_EQ(state.out_left, 0u);
    // Bytes 224..255 hold the 64 samples; the rest of the pool is still zero.
    std::uint8_t pool[256] = {0};
    put_pairs(pool, clock.samples, 0, 64);
    EXPECT_EQ(std::memcmp(state.pool, pool, 256), 0);
    for (int i = 0; i < 224; ++i)
        ASSERT_EQ(state.pool[i], 0) << i;
    // No wrap: the block is the one folded digest of the pool at the stop.
    const std::array<std::uint8_t, 8> expected = folded_digest(pool);
    EXPECT_EQ(std::memcmp(out, expected.data(), 8), 0);
    EXPECT_EQ(std::memcmp(state.out_block, expected.data(), 8), 0);
}

TEST(Jitter, DiscardedZeroCountsLeaveNoTrace)
{
    jitter_state plain{}, with_zeros{};
    scripted_clock a{spread};
    // Every third script entry is a reference whose next read already differs.
    scripted_clock b{[](std::size_t i) { return i % 3 == 2 ? 0u : spread(i - i / 3); }};
    std::uint8_t out_a[8], out_b[8];
    jitter_fill_with_clock(&plain, out_a, 8, a.clock());
    jitter_fill_with_clock(&with_zeros, out_b, 8, b.clock());
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_GT(b.reads, a.reads);
    EXPECT_EQ(std::memcmp(&plain, &with_zeros, sizeof plain), 0);
    EXPECT_EQ(std::memcmp(out_a, out_b, 8), 0);
}

TEST(Jitter, CountsOneApartKeepTheReferenceAndTheCheckAtSixtyFour)
{
    jitter_state state{};
    // 40, 41, 40, 41 ... for the first 100 samples, then an even spread.
    scripted_clock clock{[](std::size_t i) { return i < 100 ? 40u + static_cast<std::uint32_t>(i % 2) : spread(i); }};
    clock.watched = &state;
    std::uint8_t out[8];
    jitter_fill_with_clock(&state, out, 8, clock.clock());
    ASSERT_GT(clock.before_reference.size(), 65u);
    // After sample 64, before sample 65: the check has run on 63 counted
    // samples, all in the class of R = 40 (40 & 15 = 8).
    const jitter_state& at_check = clock.before_reference[64];
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(at_check.bucket_counts[k], k == 8 ? 63u : 0u) << k;
    const std::uint32_t s = 63 * (6000 - 5977);  // above 64: the next check is the projection plus 3
    EXPECT_EQ(at_check.next_check, 96000u * 64 / s + 3);
    // Sample 65 came after a check that did not stop: it was not counted.
    EXPECT_EQ(clock.before_reference[66].bucket_counts[8], 64u);
}

TEST(Jitter, WrapAfterFiveHundredTwelveSamplesFoldsTwice)
{
    jitter_state state{};
    state.next_check = 600;  // as left by an earlier refill's projection
    // Shifted at the wrap, so that the bytes written again differ from the
    // first pass and the two digests do not cancel out.
    scripted_clock clock{[](std::size_t i) { return spread(i < 512 ? i : i + 3); }};
    std::uint8_t out[8];
    jitter_fill_with_clock(&state, out, 8, clock.clock());
    ASSERT_EQ(clock.samples.size(), 600u);
    std::uint8_t pool[256] = {0};
    put_pairs(pool, clock.samples, 0, 512);
    const std::array<std::uint8_t, 8> at_wrap = folded_digest(pool);
    put_pairs(pool, clock.samples, 512, 600);  // restarts at byte 255, upper half first
    const std::array<std::uint8_t, 8> at_stop = folded_digest(pool);
    EXPECT_EQ(std::memcmp(state.pool, pool, 256), 0);
    // One wrap: the XOR of the two folded digests.
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(out[j], at_wrap[j] ^ at_stop[j]) << j;
}

TEST(Jitter, ByteOrderOfTwentyFourAndOfFivePlusThree)
{
    jitter_state whole{};
    scripted_clock clock_whole{spread};
    std::uint8_t d[24];
    jitter_fill_with_clock(&whole, d, 24, clock_whole.clock());

    jitter_state stepwise{};
    scripted_clock clock_step{spread};
    std::uint8_t blocks[3][8];
    for (auto& block : blocks) {
        jitter_fill_with_clock(&stepwise, block, 8, clock_step.clock());
        EXPECT_EQ(std::memcmp(block, stepwise.out_block, 8), 0);
    }
    EXPECT_EQ(std::memcmp(d + 16, blocks[0], 8), 0);
    EXPECT_EQ(std::memcmp(d + 8, blocks[1], 8), 0);
    EXPECT_EQ(std::memcmp(d, blocks[2], 8), 0);
    EXPECT_EQ(clock_whole.samples, clock_step.samples);

    jitter_state state{};
    scripted_clock clock{spread};
    std::uint8_t five[5], three[3];
    jitter_fill_with_clock(&state, five, 5, clock.clock());
    EXPECT_EQ(state.out_left, 3u);
    EXPECT_EQ(std::memcmp(five, state.out_block + 3, 5), 0);
    const long reads = clock.reads;
    jitter_fill_with_clock(&state, three, 3, clock.clock());
    EXPECT_EQ(clock.reads, reads);  // served from what was left
    EXPECT_EQ(std::memcmp(three, state.out_block, 3), 0);
    EXPECT_EQ(state.out_left, 0u);
}

TEST(Jitter, ZeroBytesOnlySetsTheFirstCheck)
{
    jitter_state state{};
    scripted_clock clock{spread};
    jitter_fill_with_clock(&state, nullptr, 0, clock.clock());
    EXPECT_EQ(state.next_check, 64u);
    EXPECT_EQ(clock.reads, 0);
    state.next_check = 30;
    jitter_fill_with_clock(&state, nullptr, 0, clock.clock());
    EXPECT_EQ(state.next_check, 30u);
}

TEST(Jitter, ZeroEstimateDoesNotStopOrStall)
{
    // One class only: the check at 64 projects 4240 (next check 4243), where
    // the 4233 counted samples (not the first, nor the first after the check
    // at 64 and after each of 8 wraps) and n = 4243 have the same logarithm,
    // so the estimate is 0. That check must go on 32 samples later.
    ASSERT_EQ(log2_milli(4243), log2_milli(4233));
    jitter_state state{};
    scripted_clock clock{[](std::size_t i) { return i < 5000 ? 40u : spread(i); }};
    clock.watched = &state;
    std::uint8_t out[8];
    jitter_fill_with_clock(&state, out, 8, clock.clock());
    ASSERT_GT(clock.before_reference.size(), 4243u);
    EXPECT_EQ(clock.before_reference[64].next_check, 4243u);
    EXPECT_EQ(clock.before_reference[4243].bucket_counts[8], 4233u);
    EXPECT_EQ(clock.before_reference[4243].next_check, 4243u + 32);
    EXPECT_GT(clock.samples.size(), 5000u);
    EXPECT_EQ(state.out_left, 0u);
}

TEST(Jitter, PlatformClockGivesDifferentKeys)
{
    jitter_state a{}, b{};
    std::uint8_t ka[24], kb[24];
    jitter_fill(&a, ka, 24);
    jitter_fill(&b, kb, 24);
    EXPECT_NE(std::memcmp(ka, kb, 24), 0);
}

}  // namespace
