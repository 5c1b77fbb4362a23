#include "sha256.h"

#include "wipe.h"

#include <cstring>

namespace {

// FIPS 180-4, 4.2.2: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t rotr(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// One round of FIPS 180-4, 6.2.2 step 3, with `kw` = K[t] + W[t]: the new
// "a" lands in `h` and the new "e" in `d`; the other six stay where they are.
__attribute__((always_inline)) inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                                     std::uint32_t& d, std::uint32_t e, std::uint32_t f,
                                                     std::uint32_t g, std::uint32_t& h, std::uint32_t kw)
{
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kw;
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    d += t1;
    h = t1 + t2;
}

void compress(std::uint32_t h[8], const std::uint8_t* block)
{
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 | static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    // Eight rounds at a time, each naming the working variables in their
    // turn, so that none is moved from one to the next.
    for (int t = 0; t < 64; t += 8) {
        sha_round(a, b, c, d, e, f, g, k, K[t] + w[t]);
        sha_round(k, a, b, c, d, e, f, g, K[t + 1] + w[t + 1]);
        sha_round(g, k, a, b, c, d, e, f, K[t + 2] + w[t + 2]);
        sha_round(f, g, k, a, b, c, d, e, K[t + 3] + w[t + 3]);
        sha_round(e, f, g, k, a, b, c, d, K[t + 4] + w[t + 4]);
        sha_round(d, e, f, g, k, a, b, c, K[t + 5] + w[t + 5]);
        sha_round(c, d, e, f, g, k, a, b, K[t + 6] + w[t + 6]);
        sha_round(b, c, d, e, f, g, k, a, K[t + 7] + w[t + 7]);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    // The schedule holds the message, which may be a key.
    crypto_wipe(w, sizeof w);
}

}  // namespace

void sha256_init(sha256_state* state)
{
    // FIPS 180-4, 5.3.3.
    static const std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state->h, initial, sizeof initial);
    state->total = 0;
    state->filled = 0;
}

void sha256_update(sha256_state* state, const void* data, std::size_t length)
{
    if (length == 0)
        return;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    state->total += length;
    if (state->filled) {
        const std::size_t take = length < SHA256_BLOCK_SIZE - state->filled ? length : SHA256_BLOCK_SIZE - state->filled;
        std::memcpy(state->block + state->filled, p, take);
        state->filled += take;
        p += take;
        length -= take;
        if (state->filled < SHA256_BLOCK_SIZE)
            return;
        compress(state->h, state->block);
        state->filled = 0;
    }
    for (; length >= SHA256_BLOCK_SIZE; p += SHA256_BLOCK_SIZE, length -= SHA256_BLOCK_SIZE)
        compress(state->h, p);
    if (length)
        std::memcpy(state->block, p, length);
    state->filled = length;
}

sha256_digest sha256_final(sha256_state* state)
{
    // A one bit, zeros up to 56 bytes of the last block, the bit count.
    const std::uint64_t bits = state->total * 8;
    std::uint8_t tail[SHA256_BLOCK_SIZE + 8] = {0x80};
    const std::size_t zeros = (state->filled < 56 ? 56 : 120) - state->filled;
    for (int i = 0; i < 8; ++i)
        tail[zeros + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha256_update(state, tail, zeros + 8);
    sha256_digest out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(state->h[i] >> (24 - 8 * j));
    crypto_wipe(state, sizeof *state);
    return out;
}

sha256_digest sha256(const void* data, std::size_t length)
{
    sha256_state state;
    sha256_init(&state);
    sha256_update(&state, data, length);
    return sha256_final(&state);
}

void hmac_sha256_prepare(hmac_sha256_key* prepared, const void* key, std::size_t key_length)
{
    std::uint8_t k[SHA256_BLOCK_SIZE] = {0};
    if (key_length > SHA256_BLOCK_SIZE) {
        sha256_digest hashed = sha256(key, key_length);
        std::memcpy(k, hashed.data(), hashed.size());
        crypto_wipe(hashed.data(), hashed.size());
    } else if (key_length) {
        std::memcpy(k, key, key_length);
    }
    std::uint8_t pad[SHA256_BLOCK_SIZE];
    for (int i = 0; i < SHA256_BLOCK_SIZE; ++i)
        pad[i] = k[i] ^ 0x36;
    sha256_init(&prepared->inner);
    sha256_update(&prepared->inner, pad, sizeof pad);
    for (int i = 0; i < SHA256_BLOCK_SIZE; ++i)
        pad[i] = k[i] ^ 0x5c;
    sha256_init(&prepared->outer);
    sha256_update(&prepared->outer, pad, sizeof pad);
    crypto_wipe(k, sizeof k);
    crypto_wipe(pad, sizeof pad);
}

sha256_digest hmac_sha256_prepared(const hmac_sha256_key& prepared, const void* data, std::size_t length)
{
    sha256_state state = prepared.inner;
    sha256_update(&state, data, length);
    sha256_digest inner = sha256_final(&state);
    state = prepared.outer;
    sha256_update(&state, inner.data(), inner.size());
    const sha256_digest out = sha256_final(&state);
    crypto_wipe(inner.data(), inner.size());
    return out;
}

sha256_digest hmac_sha256(const void* key, std::size_t key_length, const void* data, std::size_t length)
{
    hmac_sha256_key prepared;
    hmac_sha256_prepare(&prepared, key, key_length);
    const sha256_digest out = hmac_sha256_prepared(prepared, data, length);
    crypto_wipe(&prepared, sizeof prepared);
    return out;
}

bool equal_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length)
{
    unsigned difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned>(a[i] ^ b[i]);
        // The compiler no longer knows the value, so it may not stop at the
        // first difference.
        __asm__ __volatile__("" : "+r"(difference));
    }
    return difference == 0;
}
