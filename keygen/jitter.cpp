#include "jitter.h"

#include "md5.h"
#include "platform.h"

#include <cstring>

namespace {

// Entry m: 1000 * log2(1 + m / 64), rounded to the nearest integer.
constexpr std::uint16_t LOG2_TABLE[64] = {
    0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248, 267, 285, 304,
    322, 340, 358, 375, 392, 409, 426, 443, 459, 476, 492, 508, 524, 539, 555, 570,
    585, 600, 615, 629, 644, 658, 672, 687, 700, 714, 728, 741, 755, 768, 781, 794,
    807, 820, 833, 845, 858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

// out_block[j] ^= D[j] ^ D[j + 8] for j = 0..7, D the MD5 digest of the pool.
void fold_pool_digest(const std::uint8_t pool[256], std::uint8_t out_block[8])
{
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(pool, 256, digest);
    for (int j = 0; j < 8; ++j)
        out_block[j] = static_cast<std::uint8_t>(out_block[j] ^ digest[j] ^ digest[j + 8]);
}

// Bits of entropy wanted per refill, in thousandths.
constexpr std::uint64_t TARGET_MILLIBITS = 96000;

long platform_clock(void*)
{
    return plat_clock();
}

// One sample: reads of the clock that equal a reference before it changes.
// A reference whose next read already differs gives no sample.
std::uint32_t take_sample(jitter_clock clock)
{
    for (;;) {
        const long reference = clock.read(clock.context);
        std::uint32_t count = 0;
        while (clock.read(clock.context) == reference)
            ++count;
        if (count != 0)
            return count;
    }
}

std::uint32_t estimate_millibits(const jitter_state* state, std::uint32_t n)
{
    const std::uint32_t log_n = log2_milli(n);
    std::uint32_t sum = 0;
    for (std::uint32_t b : state->bucket_counts)
        if (b != 0)
            sum += b * (log_n - log2_milli(b));
    return sum;
}

void refill(jitter_state* state, jitter_clock clock)
{
    std::memset(state->out_block, 0, sizeof state->out_block);
    std::memset(state->bucket_counts, 0, sizeof state->bucket_counts);
    int position = 255;
    unsigned half = 0;
    std::uint32_t reference = 0;
    std::uint32_t counting = 0;
    std::uint32_t n = 0;
    // 96000 * n leaves 32 bits after 44,739 samples; kept exact in 64 bits.
    std::uint64_t bound = 0;
    for (;;) {
        const std::uint32_t s = take_sample(clock);
        state->pool[position] = static_cast<std::uint8_t>((state->pool[position] << 4) | (s & 15));
        if (half)
            --position;
        half ^= 1;
        if (s != reference + 1 && s != reference - 1)
            reference = s;
        state->bucket_counts[reference & 15] += counting;
        counting = 1;
        if (position < 0) {
            fold_pool_digest(state->pool, state->out_block);
            position += 256;
            counting = 0;
        }
        ++n;
        bound += TARGET_MILLIBITS;
        if (n < state->next_check)
            continue;
        const std::uint32_t estimate = estimate_millibits(state, n);
        // An estimate of 0 projects no end: sampling goes on.
        const std::uint64_t projection = estimate ? bound / estimate : UINT64_MAX;
        if (n >= projection) {
            state->next_check = static_cast<std::uint32_t>(projection);
            break;
        }
        state->next_check = estimate > n ? static_cast<std::uint32_t>(projection) + 3 : n + 32;
        counting = 0;
    }
    fold_pool_digest(state->pool, state->out_block);
    state->out_left = 8;
}

}  // namespace

std::uint32_t log2_milli(std::uint32_t value)
{
    if (value == 0)
        return 0;
    std::uint32_t e = 6;
    while (value < 64) {
        value <<= 1;
        --e;
    }
    while (value >= 128) {
        value >>= 1;
        ++e;
    }
    return 1000 * e + LOG2_TABLE[value - 64];
}

void jitter_fill_with_clock(jitter_state* state, std::uint8_t* destination, std::uint32_t length,
                            jitter_clock clock)
{
    if (state->next_check == 0)
        state->next_check = 64;
    while (length > 0) {
        if (state->out_left > 0) {
            --state->out_left;
            --length;
            destination[length] = state->out_block[state->out_left];
        } else {
            refill(state, clock);
        }
    }
}

void jitter_fill(jitter_state* state, std::uint8_t* destination, std::uint32_t length)
{
    jitter_fill_with_clock(state, destination, length, jitter_clock{platform_clock, nullptr});
}
