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

// The key schedule by table lookups. C and D are the two 28-bit halves that
// PC-1 makes, held with half bit 1 at bit 27 of a word, so that a left
// rotation is a shift within 28 bits.
//   pc1[n][v]: the bits of C and D that key nibble n (key bits 4n+1..4n+4,
//              bit 1 the most significant of byte 0) with value v sets;
//   pc2[q][v]: the bits of a round's two subkey words that 7-bit chunk q of
//              C (q 0..3) or D (q 4..7), value v, sets through PC-2.
// Both are made from PC-1 and PC-2 by the same rules as the subkey packing.
struct key_tables {
    std::uint32_t pc1[16][16][2];
    std::uint32_t pc2[8][128][2];
};

constexpr key_tables make_key_tables()
{
    key_tables t{};
    for (int n = 0; n < 16; ++n)
        for (int v = 0; v < 16; ++v)
            for (int j = 0; j < 56; ++j) {
                const int bit = PC1[j] - 1 - 4 * n;  // 0..3 when the key bit lies in nibble n
                if (bit >= 0 && bit < 4 && (v & (8 >> bit)))
                    t.pc1[n][v][j / 28] |= 1u << (27 - j % 28);
            }
    for (int q = 0; q < 8; ++q)
        for (int v = 0; v < 128; ++v)
            for (int k = 0; k < 48; ++k) {
                const int source = PC2[k] - 1;  // 0..55 over C then D
                if (source / 7 != q || !(v & (64 >> (source % 7))))
                    continue;
                // Group g = k / 6: odd-numbered boxes (g even) go to the first word.
                const int group = k / 6;
                const int field = 24 - 8 * (group / 2);
                t.pc2[q][v][group & 1] |= 1u << (field + 5 - k % 6);
            }
    return t;
}

constexpr key_tables KEY_TABLES = make_key_tables();

inline std::uint32_t rotl28(std::uint32_t x, unsigned n)
{
    return ((x << n) | (x >> (28 - n))) & 0x0fffffffu;
}

void expand_key(const std::uint8_t* k, std::uint32_t* subkeys)
{
    std::uint32_t c = 0, d = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t* hi = KEY_TABLES.pc1[2 * i][k[i] >> 4];
        const std::uint32_t* lo = KEY_TABLES.pc1[2 * i + 1][k[i] & 15];
        c |= hi[0] | lo[0];
        d |= hi[1] | lo[1];
    }
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t cr = rotl28(c, ROTATION_TOTAL[round]);
        const std::uint32_t dr = rotl28(d, ROTATION_TOTAL[round]);
        std::uint32_t w0 = 0, w1 = 0;
        for (int q = 0; q < 4; ++q) {
            const std::uint32_t* fc = KEY_TABLES.pc2[q][(cr >> (21 - 7 * q)) & 0x7f];
            const std::uint32_t* fd = KEY_TABLES.pc2[4 + q][(dr >> (21 - 7 * q)) & 0x7f];
            w0 |= fc[0] | fd[0];
            w1 |= fc[1] | fd[1];
        }
        subkeys[2 * round] = w0;
        subkeys[2 * round + 1] = w1;
    }
}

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

// Undoes initial_permutation, in place; the first half of its output is
// the `r` that it was given.
inline void final_permutation(std::uint32_t& l, std::uint32_t& r)
{
    std::uint32_t w;
    r = rotl(r, 31);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = rotl(l, 31);
    w = ((l >> 8) ^ r) & 0x00ff00ffu; r ^= w; l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333u; r ^= w; l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffffu; l ^= w; r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0fu; l ^= w; r ^= w << 4;
    const std::uint32_t first = r;
    r = l;
    l = first;
}

// The SP tables indexed by a whole byte, whose top two bits they ignore:
// each lookup then takes a byte of the word as it is, with no mask.
struct sp_byte_tables {
    std::uint32_t box[8][256];
};

constexpr sp_byte_tables make_sp_bytes()
{
    sp_byte_tables t{};
    for (int k = 0; k < 8; ++k)
        for (int v = 0; v < 256; ++v)
            t.box[k][v] = SP.box[k][v & 0x3f];
    return t;
}

constexpr sp_byte_tables SPB = make_sp_bytes();

inline std::uint32_t f(std::uint32_t r, const std::uint32_t* k)
{
    std::uint32_t w = rotl(r, 28) ^ k[0];
    std::uint32_t v = SPB.box[6][w & 0xff] | SPB.box[4][(w >> 8) & 0xff] | SPB.box[2][(w >> 16) & 0xff] |
                      SPB.box[0][w >> 24];
    w = r ^ k[1];
    v |= SPB.box[7][w & 0xff] | SPB.box[5][(w >> 8) & 0xff] | SPB.box[3][(w >> 16) & 0xff] | SPB.box[1][w >> 24];
    return v;
}

// Blocks that do not depend on each other go through the rounds together, up
// to LANES at a time. Each round's table lookups form one serial chain per
// block; taking several blocks a round at a time lets those chains overlap.
// This file is built with -funroll-loops (CMakeLists.txt), which unrolls
// the loops over the rounds and over the blocks, and the key schedule's.
constexpr int LANES = 4;

// 16 rounds with one key's 32 subkey words over N blocks; a deciphering stage
// takes the subkeys from round 16 down to round 1. The halves come out
// unexchanged.
template <bool Decipher, int N>
inline void stage(std::uint32_t (&l)[N], std::uint32_t (&r)[N], const std::uint32_t* ks)
{
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t* first = Decipher ? ks + 30 - 4 * i : ks + 4 * i;
        const std::uint32_t* second = Decipher ? ks + 28 - 4 * i : ks + 4 * i + 2;
        for (int b = 0; b < N; ++b)
            l[b] ^= f(r[b], first);
        for (int b = 0; b < N; ++b)
            r[b] ^= f(l[b], second);
    }
}

// N blocks from `in` (8 N bytes) through the cipher, from IP through every
// stage to FP, and to `out` when it is given. For three stages, stage s uses
// key s mod count enciphering and (2 - s) mod count deciphering; the middle
// stage runs the other way; only the halves are exchanged in between.
// `chain` is the CBC chaining value, or null for ECB. Deciphering, each result
// is XORed with the ciphertext block before it, so any N will do; enciphering,
// each block is XORed with the result before it, so N is 1.
template <bool Decipher, int Count, int N>
inline void crypt_group(const des_key_schedule* ks, const std::uint8_t* in, std::uint8_t* out, std::uint32_t* chain)
{
    static_assert(N >= 1 && N <= LANES, "a group is 1 to LANES blocks");
    std::uint32_t l[N], r[N], cl[N] = {}, cr[N] = {};
    for (int b = 0; b < N; ++b) {
        l[b] = load_be(in + 8 * b);
        r[b] = load_be(in + 8 * b + 4);
    }
    if (chain && Decipher) {
        // Taken before anything is written: `out` may be `in`.
        cl[0] = chain[0];
        cr[0] = chain[1];
        for (int b = 1; b < N; ++b) {
            cl[b] = l[b - 1];
            cr[b] = r[b - 1];
        }
        chain[0] = l[N - 1];
        chain[1] = r[N - 1];
    } else if (chain) {
        l[0] ^= chain[0];
        r[0] ^= chain[1];
    }

    for (int b = 0; b < N; ++b)
        initial_permutation(l[b], r[b]);
    if (Count == 1) {
        stage<Decipher>(l, r, ks->subkeys);
    } else {
        const std::uint32_t* k0 = ks->subkeys + 32 * (Decipher ? 2 % Count : 0);
        const std::uint32_t* k1 = ks->subkeys + 32 * 1;
        const std::uint32_t* k2 = ks->subkeys + 32 * (Decipher ? 0 : 2 % Count);
        stage<Decipher>(l, r, k0);
        stage<!Decipher>(r, l, k1);  // the halves exchanged between stages
        stage<Decipher>(l, r, k2);
    }
    for (int b = 0; b < N; ++b)
        final_permutation(l[b], r[b]);

    if (chain && Decipher) {
        for (int b = 0; b < N; ++b) {
            l[b] ^= cl[b];
            r[b] ^= cr[b];
        }
    } else if (chain) {
        chain[0] = l[0];
        chain[1] = r[0];
    }
    if (out)
        for (int b = 0; b < N; ++b) {
            store_be(out + 8 * b, l[b]);
            store_be(out + 8 * b + 4, r[b]);
        }
}

// ECB, and CBC deciphering, take the blocks LANES at a time and the last
// ones, fewer than LANES, in one group; CBC enciphering needs each result
// before the next block and goes one by one.
template <bool Decipher, int Count>
void crypt_blocks(const des_key_schedule* ks, std::uint8_t* ivec, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t length)
{
    std::uint32_t chain[2] = {0, 0};
    std::uint32_t* c = ivec ? chain : nullptr;
    if (ivec) {
        chain[0] = load_be(ivec);
        chain[1] = load_be(ivec + 4);
    }
    const std::size_t blocks = length / 8;
    std::size_t b = 0;
    auto at = [&](std::uint8_t* p) { return p ? p + 8 * b : nullptr; };
    if (!ivec || Decipher) {
        static_assert(LANES == 4, "the rest is 3, 2 or 1 blocks");
        for (; blocks - b >= LANES; b += LANES)
            crypt_group<Decipher, Count, LANES>(ks, in + 8 * b, at(out), c);
        switch (blocks - b) {
        case 3: crypt_group<Decipher, Count, 3>(ks, in + 8 * b, at(out), c); break;
        case 2: crypt_group<Decipher, Count, 2>(ks, in + 8 * b, at(out), c); break;
        case 1: crypt_group<Decipher, Count, 1>(ks, in + 8 * b, at(out), c); break;
        default: break;
        }
    } else {
        for (; b < blocks; ++b)
            crypt_group<false, Count, 1>(ks, in + 8 * b, at(out), c);
    }
    if (ivec && length > 0) {
        store_be(ivec, chain[0]);
        store_be(ivec + 4, chain[1]);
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
    for (int i = 0; i < count; ++i)
        expand_key(key + 8 * i, schedule->subkeys + 32 * i);
    return schedule;
}

std::optional<des_key_schedule> des_set_keys(const std::uint8_t* key, int count)
{
    std::optional<des_key_schedule> schedule(std::in_place);
    if (!des_set_keys(key, count, &*schedule))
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
