#include "des.h"

#include <atomic>

namespace {

// FIPS 46-3 tables, 1-based bit numbers as the standard prints them.
constexpr std::uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                  35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                  46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                  26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                  51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D before each round, as running totals.
constexpr std::uint8_t ROTATION_TOTAL[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
constexpr std::uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// S1..S8, each as 4 rows of 16 columns.
constexpr std::uint8_t S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1, 13, 12, 7,  11, 4,  2, 8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8, 15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3, 11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9, 10, 1,  2, 8,  5,  11, 12, 4, 15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1, 10, 14, 9, 10, 6,  9,  0,  12, 11, 7, 13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0, 6,  10, 1, 13, 8,  9,  4,  5, 11, 12, 7, 2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8, 5,  3,  15, 13, 0,  14, 9,  14, 11, 2, 12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8, 6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1, 14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0, 13, 3, 4,  14, 7, 5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3, 8,  9, 14, 15, 5, 2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6,  1, 13, 0,  11, 7, 4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1, 10, 9, 3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0, 14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3,  5,  8,  2,  1,  14, 7, 4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// SP table k, entry v: S-box k's output for input v (row from the outer bits,
// column from the middle four) at FIPS bits 4k-3..4k, then P, then rotated
// left by one bit to match the halves' rotated form inside the rounds.
struct sp_tables {
    std::uint32_t box[8][64];
};

constexpr sp_tables make_sp()
{
    sp_tables t{};
    for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int column = (v >> 1) & 15;
            const std::uint32_t placed = static_cast<std::uint32_t>(S[k][row * 16 + column]) << (28 - 4 * k);
            std::uint32_t permuted = 0;
            for (int i = 0; i < 32; ++i)
                if (placed & (0x80000000u >> (P[i] - 1)))
                    permuted |= 0x80000000u >> i;
            t.box[k][v] = rotl(permuted, 1);
        }
    }
    return t;
}

constexpr sp_tables SP = make_sp();

std::atomic<void (*)(int)> error_observer{nullptr};

inline std::uint32_t load_be(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline void store_be(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void initial_permutation(std::uint32_t& l, std::uint32_t& r)
{
    std::uint32_t w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= w; l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu; r ^= w; l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u; l ^= w; r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= w; r ^= w << 8;
    r = rotl(r, 1);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = rotl(l, 1);
}

// Undoes initial_permutation; its first output half is `r`, written to out_l.
inline void final_permutation(std::uint32_t l, std::uint32_t r, std::uint32_t& out_l, std::uint32_t& out_r)
{
    std::uint32_t w;
    r = rotl(r, 31);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = rotl(l, 31);
    w = ((l >> 8) ^ r) & 0x00ff00ffu; r ^= w; l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333u; r ^= w; l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffffu; l ^= w; r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0fu; l ^= w; r ^= w << 4;
    out_l = r;
    out_r = l;
}

inline std::uint32_t f(std::uint32_t r, const std::uint32_t* k)
{
    std::uint32_t w = rotl(r, 28) ^ k[0];
    std::uint32_t v = SP.box[6][w & 0x3f] | SP.box[4][(w >> 8) & 0x3f] | SP.box[2][(w >> 16) & 0x3f] |
                      SP.box[0][(w >> 24) & 0x3f];
    w = r ^ k[1];
    v |= SP.box[7][w & 0x3f] | SP.box[5][(w >> 8) & 0x3f] | SP.box[3][(w >> 16) & 0x3f] |
         SP.box[1][(w >> 24) & 0x3f];
    return v;
}

// 16 rounds with one key's 32 subkey words; a deciphering stage takes them
// from round 16 down to round 1. The halves come out unexchanged.
template <bool Decipher>
inline void stage(std::uint32_t& l, std::uint32_t& r, const std::uint32_t* ks)
{
    for (int i = 0; i < 8; ++i) {
        if (Decipher) {
            l ^= f(r, ks + 30 - 4 * i);
            r ^= f(l, ks + 28 - 4 * i);
        } else {
            l ^= f(r, ks + 4 * i);
            r ^= f(l, ks + 4 * i + 2);
        }
    }
}

// One block through every stage, from IP to FP. For three stages, stage s
// uses key s mod count enciphering and (2 - s) mod count deciphering; the
// middle stage runs the other way; only the halves are exchanged in between.
template <bool Decipher, int Count>
inline void crypt_block(const des_key_schedule* ks, std::uint32_t& left, std::uint32_t& right)
{
    std::uint32_t l = left, r = right, t;
    initial_permutation(l, r);
    if (Count == 1) {
        stage<Decipher>(l, r, ks->subkeys);
    } else {
        const std::uint32_t* k0 = ks->subkeys + 32 * (Decipher ? 2 % Count : 0);
        const std::uint32_t* k1 = ks->subkeys + 32 * 1;
        const std::uint32_t* k2 = ks->subkeys + 32 * (Decipher ? 0 : 2 % Count);
        stage<Decipher>(l, r, k0);
        t = l; l = r; r = t;
        stage<!Decipher>(l, r, k1);
        t = l; l = r; r = t;
        stage<Decipher>(l, r, k2);
    }
    final_permutation(l, r, left, right);
}

template <bool Decipher, int Count>
void crypt_blocks(const des_key_schedule* ks, std::uint8_t* ivec, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t length)
{
    if (!ivec) {
        for (std::size_t i = 0; i < length; i += 8) {
            std::uint32_t l = load_be(in + i), r = load_be(in + i + 4);
            crypt_block<Decipher, Count>(ks, l, r);
            if (out) {
                store_be(out + i, l);
                store_be(out + i + 4, r);
            }
        }
        return;
    }
    std::uint32_t cl = load_be(ivec), cr = load_be(ivec + 4);
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint32_t l = load_be(in + i), r = load_be(in + i + 4);
        if (Decipher) {
            const std::uint32_t il = l, ir = r;
            crypt_block<Decipher, Count>(ks, l, r);
            l ^= cl;
            r ^= cr;
            cl = il;
            cr = ir;
        } else {
            l ^= cl;
            r ^= cr;
            crypt_block<Decipher, Count>(ks, l, r);
            cl = l;
            cr = r;
        }
        if (out) {
            store_be(out + i, l);
            store_be(out + i + 4, r);
        }
    }
    if (length > 0) {
        store_be(ivec, cl);
        store_be(ivec + 4, cr);
    }
}

}  // namespace

void crypto_error(int code)
{
    void (*observer)(int) = error_observer.load();
    if (observer)
        observer(code);
}

void crypto_set_error_observer(void (*observer)(int code))
{
    error_observer.store(observer);
}

des_key_schedule* des_set_keys(const std::uint8_t* key, int count, des_key_schedule* schedule)
{
    if (count < 1 || count > DES_MAX_KEYS || !key || !schedule) {
        crypto_error(CRYPTO_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    schedule->count = count;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* k = key + 8 * i;
        for (int round = 0; round < 16; ++round) {
            std::uint32_t words[2] = {0, 0};
            for (int j = 0; j < 48; ++j) {
                // Rotating a 28-bit half left by t brings position p + t to p.
                const int p = PC2[j] - 1;
                const int half = p < 28 ? 0 : 28;
                const int q = half + (p - half + ROTATION_TOTAL[round]) % 28;
                const int bit = PC1[q] - 1;
                if (!((k[bit >> 3] >> (7 - (bit & 7))) & 1))
                    continue;
                // Group g = j / 6: odd-numbered boxes (g even) go to the first word.
                const int group = j / 6;
                const int field = 24 - 8 * (group / 2);
                words[group & 1] |= 1u << (field + 5 - j % 6);
            }
            schedule->subkeys[32 * i + 2 * round] = words[0];
            schedule->subkeys[32 * i + 2 * round + 1] = words[1];
        }
    }
    return schedule;
}

std::optional<des_key_schedule> des_set_keys(const std::uint8_t* key, int count)
{
    des_key_schedule schedule{};
    if (!des_set_keys(key, count, &schedule))
        return std::nullopt;
    return schedule;
}

void des_crypt(unsigned direction, const des_key_schedule* schedule, std::uint8_t* ivec, const std::uint8_t* input,
               std::uint8_t* output, std::size_t length)
{
    if (!schedule || schedule->count < 1 || schedule->count > DES_MAX_KEYS || length % 8 != 0 ||
        (!input && length > 0)) {
        crypto_error(CRYPTO_ERR_BAD_ARGUMENT);
        return;
    }
    const bool decipher = direction != DES_ENCRYPT;
    switch (schedule->count) {
    case 1:
        return decipher ? crypt_blocks<true, 1>(schedule, ivec, input, output, length)
                        : crypt_blocks<false, 1>(schedule, ivec, input, output, length);
    case 2:
        return decipher ? crypt_blocks<true, 2>(schedule, ivec, input, output, length)
                        : crypt_blocks<false, 2>(schedule, ivec, input, output, length);
    default:
        return decipher ? crypt_blocks<true, 3>(schedule, ivec, input, output, length)
                        : crypt_blocks<false, 3>(schedule, ivec, input, output, length);
    }
}
