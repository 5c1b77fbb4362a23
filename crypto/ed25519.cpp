// Ed25519 (RFC 8032, 5.1) on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2
// over GF(p), p = 2^255 - 19.
//
// Field elements are ten signed 32-bit limbs of 26, 25, 26, ... bits (limb i
// weighs 2^ceil(25.5 i)), whose products fit 64 bits: one code path for the
// 64-bit and the 32-bit builds, with no 128-bit type. Points are in extended
// coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z.
//
// This file verifies, and holds the arithmetic that signing and key
// derivation (ed25519_sign.cpp) share with verification (ed25519_arith.h).
// Secret data (the seed, the expanded scalar, the nonce) meets no branch and
// no memory index: the fixed-base multiple [a]B reads every entry of a table
// row and keeps one by masks, scalars are reduced mod L with arithmetic only.
// Verification handles public data and takes the faster, variable-time paths.
#include "ed25519.h"

#include "ed25519_arith.h"
#include "sha512.h"
#include "wipe.h"

#include <cstring>

namespace ed25519_arith {

#include "ed25519_tables.inc"

// Bit offsets of the limbs: limb i covers bits OFFSET[i] .. OFFSET[i] + WIDTH[i] - 1.
constexpr int OFFSET[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
constexpr int WIDTH[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

// Limbs of a multiplication's inputs are within 1.5 * 2^27 (even limbs) and
// 1.5 * 2^26 (odd limbs): a carried element plus at most two others of its
// kind, as the point formulas below use them. Then no sum of products below
// exceeds 2^63.

// 64-bit limbs to carried 32-bit limbs: limbs 0 and 1 a little above their
// widths, the others within them. Two carry chains run interleaved.
inline void carry(fe& out, i64 h[10])
{
    i64 c;
#define TARVOLIN_CARRY(i)                                                                                              \
    c = h[i] >> WIDTH[i];                                                                                              \
    h[i] -= c * (i64(1) << WIDTH[i]);                                                                                  \
    h[(i) + 1] += c;
    TARVOLIN_CARRY(0)
    TARVOLIN_CARRY(4)
    TARVOLIN_CARRY(1)
    TARVOLIN_CARRY(5)
    TARVOLIN_CARRY(2)
    TARVOLIN_CARRY(6)
    TARVOLIN_CARRY(3)
    TARVOLIN_CARRY(7)
    TARVOLIN_CARRY(4)
    TARVOLIN_CARRY(8)
#undef TARVOLIN_CARRY
    // 2^255 = 19 (mod p).
    c = h[9] >> 25;
    h[9] -= c * (i64(1) << 25);
    h[0] += 19 * c;
    c = h[0] >> 26;
    h[0] -= c * (i64(1) << 26);
    h[1] += c;
    for (int i = 0; i < 10; ++i)
        out.v[i] = static_cast<i32>(h[i]);
}

// h = f * g. A product of limbs i and j weighs 2^(OFFSET[i] + OFFSET[j]),
// which is 2^OFFSET[i + j] times 2 when i and j are both odd, and which wraps
// past 2^255 as a factor of 19 when i + j >= 10.
static void fe_mul(fe& h, const fe& f, const fe& g)
{
    i32 f2[10];
    for (int i = 0; i < 10; ++i)
        f2[i] = (i & 1) ? 2 * f.v[i] : f.v[i];
    i64 lo[10] = {0}, hi[10] = {0};
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) {
            const i64 p = static_cast<i64>((j & 1) ? f2[i] : f.v[i]) * g.v[j];
            if (i + j < 10)
                lo[i + j] += p;
            else
                hi[i + j - 10] += p;
        }
    }
    for (int k = 0; k < 10; ++k)
        lo[k] += 19 * hi[k];
    carry(h, lo);
}

// h = f^2: each product of two different limbs once, doubled.
static void fe_sq(fe& h, const fe& f)
{
    i32 f2[10];
    for (int i = 0; i < 10; ++i)
        f2[i] = 2 * f.v[i];
    i64 lo[10] = {0}, hi[10] = {0};
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
        for (int j = i; j < 10; ++j) {
            // Factors of 2: one when i and j differ, one when both are odd.
            const bool twice = i != j, odd = (i & j & 1) != 0;
            i64 p;
            if (twice && odd)
                p = static_cast<i64>(f2[i]) * f2[j];
            else if (twice || odd)
                p = static_cast<i64>(f2[i]) * f.v[j];
            else
                p = static_cast<i64>(f.v[i]) * f.v[j];
            if (i + j < 10)
                lo[i + j] += p;
            else
                hi[i + j - 10] += p;
        }
    }
    for (int k = 0; k < 10; ++k)
        lo[k] += 19 * hi[k];
    carry(h, lo);
}

static void fe_sq_times(fe& h, const fe& f, int n)
{
    fe_sq(h, f);
    for (int i = 1; i < n; ++i)
        fe_sq(h, h);
}

static void fe_add(fe& h, const fe& f, const fe& g)
{
    for (int i = 0; i < 10; ++i)
        h.v[i] = f.v[i] + g.v[i];
}

static void fe_sub(fe& h, const fe& f, const fe& g)
{
    for (int i = 0; i < 10; ++i)
        h.v[i] = f.v[i] - g.v[i];
}

static void fe_neg(fe& h, const fe& f)
{
    for (int i = 0; i < 10; ++i)
        h.v[i] = -f.v[i];
}

fe fe_zero()
{
    return fe{{0}};
}

fe fe_one()
{
    return fe{{1}};
}

static void fe_frombytes(fe& h, const std::uint8_t s[32])
{
    // Every limb lies within the 4 bytes from its first one; the top bit of
    // s[31] is left out (limb 9 ends at bit 254).
    for (int i = 0; i < 10; ++i) {
        const std::uint8_t* p = s + OFFSET[i] / 8;
        const u32 word = u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
        h.v[i] = static_cast<i32>((word >> (OFFSET[i] % 8)) & ((u32(1) << WIDTH[i]) - 1));
    }
}

// Limbs 0..8 within their widths, the rest to the next limb; then limb 9's
// excess to limb 0 as 19 times it (2^255 = 19 mod p).
static void carry_exact(i64 h[10])
{
    for (int i = 0; i < 9; ++i) {
        const i64 c = h[i] >> WIDTH[i];
        h[i] -= c * (i64(1) << WIDTH[i]);
        h[i + 1] += c;
    }
}

static void wrap_top(i64 h[10])
{
    const i64 c = h[9] >> 25;
    h[9] -= c * (i64(1) << 25);
    h[0] += 19 * c;
}

// The canonical encoding of f: its value mod p, in 32 bytes little-endian.
// Arithmetic only, the same steps for every value.
static void fe_tobytes(std::uint8_t s[32], const fe& f)
{
    i64 h[10];
    for (int i = 0; i < 10; ++i)
        h[i] = f.v[i];
    // -2^12 < h < 2^255 + 2^12, then 2p added: the value is positive.
    carry_exact(h);
    wrap_top(h);
    h[0] += 2 * ((i64(1) << 26) - 19);
    for (int i = 1; i < 10; ++i)
        h[i] += 2 * ((i64(1) << WIDTH[i]) - 1);
    // Every limb non-negative and 0 <= h < 2p.
    carry_exact(h);
    wrap_top(h);
    carry_exact(h);
    // q = 1 when h >= p, that is when h + 19 reaches 2^255; then h - p is
    // h + 19 with bit 255 dropped.
    i64 q = (h[0] + 19) >> 26;
    for (int i = 1; i < 10; ++i)
        q = (h[i] + q) >> WIDTH[i];
    h[0] += 19 * q;
    carry_exact(h);
    h[9] &= (i64(1) << 25) - 1;
    std::memset(s, 0, 32);
    for (int i = 0; i < 10; ++i) {
        // Up to 26 bits from bit OFFSET[i] % 8 of byte OFFSET[i] / 8.
        const u64 bits = static_cast<u64>(h[i]) << (OFFSET[i] % 8);
        for (int k = 0; k < 5 && OFFSET[i] / 8 + k < 32; ++k)
            s[OFFSET[i] / 8 + k] |= static_cast<std::uint8_t>(bits >> (8 * k));
    }
}

// Whether f is odd (the sign of x in an encoding).
static u32 fe_isnegative(const fe& f)
{
    std::uint8_t s[32];
    fe_tobytes(s, f);
    return s[0] & 1;
}

// Whether f is zero mod p; variable time, for public values.
static bool fe_iszero_vartime(const fe& f)
{
    std::uint8_t s[32];
    fe_tobytes(s, f);
    std::uint8_t any = 0;
    for (int i = 0; i < 32; ++i)
        any |= s[i];
    return any == 0;
}

// z^(2^250 - 1), and z^11 in `z11`: the common part of the two powers below.
static void fe_pow2_250_1(fe& out, fe& z11, const fe& z)
{
    fe t0, t1, t2;
    fe_sq(t0, z);              // 2
    fe_sq_times(t1, t0, 2);    // 8
    fe_mul(t1, z, t1);         // 9
    fe_mul(z11, t0, t1);       // 11
    fe_sq(t0, z11);            // 22
    fe_mul(t0, t1, t0);        // 2^5 - 1
    fe_sq_times(t1, t0, 5);
    fe_mul(t0, t1, t0);        // 2^10 - 1
    fe_sq_times(t1, t0, 10);
    fe_mul(t1, t1, t0);        // 2^20 - 1
    fe_sq_times(t2, t1, 20);
    fe_mul(t1, t2, t1);        // 2^40 - 1
    fe_sq_times(t1, t1, 10);
    fe_mul(t0, t1, t0);        // 2^50 - 1
    fe_sq_times(t1, t0, 50);
    fe_mul(t1, t1, t0);        // 2^100 - 1
    fe_sq_times(t2, t1, 100);
    fe_mul(t1, t2, t1);        // 2^200 - 1
    fe_sq_times(t1, t1, 50);
    fe_mul(out, t1, t0);       // 2^250 - 1
}

// 1/z = z^(p - 2) = z^(2^255 - 21).
static void fe_invert(fe& out, const fe& z)
{
    fe t, z11;
    fe_pow2_250_1(t, z11, z);
    fe_sq_times(t, t, 5);      // 2^255 - 32
    fe_mul(out, t, z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), for square roots.
static void fe_pow22523(fe& out, const fe& z)
{
    fe t, z11;
    fe_pow2_250_1(t, z11, z);
    fe_sq_times(t, t, 2);      // 2^252 - 4
    fe_mul(out, t, z);
}

// A p3 ready to be added.
struct ge_cached {
    fe YplusX, YminusX, Z, T2d;
};

void ge_p1p1_to_p2(ge_p2& r, const ge_p1p1& p)
{
    fe_mul(r.X, p.X, p.T);
    fe_mul(r.Y, p.Y, p.Z);
    fe_mul(r.Z, p.Z, p.T);
}

void ge_p1p1_to_p3(ge_p3& r, const ge_p1p1& p)
{
    fe_mul(r.X, p.X, p.T);
    fe_mul(r.Y, p.Y, p.Z);
    fe_mul(r.Z, p.Z, p.T);
    fe_mul(r.T, p.X, p.Y);
}

static void ge_p3_to_p2(ge_p2& r, const ge_p3& p)
{
    r.X = p.X;
    r.Y = p.Y;
    r.Z = p.Z;
}

static void ge_p3_to_cached(ge_cached& r, const ge_p3& p)
{
    fe_add(r.YplusX, p.Y, p.X);
    fe_sub(r.YminusX, p.Y, p.X);
    r.Z = p.Z;
    fe_mul(r.T2d, p.T, CURVE_2D);
}

// r = 2p (dbl-2008-hwcd, every coordinate negated, which is the same point).
void ge_p2_dbl(ge_p1p1& r, const ge_p2& p)
{
    fe t0, zz;
    fe_sq(r.X, p.X);
    fe_sq(r.Z, p.Y);
    fe_sq(zz, p.Z);
    fe_add(r.T, zz, zz);
    fe_add(r.Y, p.X, p.Y);
    fe_sq(t0, r.Y);
    fe_add(r.Y, r.Z, r.X);
    fe_sub(r.Z, r.Z, r.X);
    fe_sub(r.X, t0, r.Y);
    fe_sub(r.T, r.T, r.Z);
}

void ge_p3_dbl(ge_p1p1& r, const ge_p3& p)
{
    ge_p2 q;
    ge_p3_to_p2(q, p);
    ge_p2_dbl(r, q);
}

// r = p + q (add-2008-hwcd-3).
static void ge_add(ge_p1p1& r, const ge_p3& p, const ge_cached& q)
{
    fe t0;
    fe_add(r.X, p.Y, p.X);
    fe_sub(r.Y, p.Y, p.X);
    fe_mul(r.Z, r.X, q.YplusX);
    fe_mul(r.Y, r.Y, q.YminusX);
    fe_mul(r.T, q.T2d, p.T);
    fe_mul(r.X, p.Z, q.Z);
    fe_add(t0, r.X, r.X);
    fe_sub(r.X, r.Z, r.Y);
    fe_add(r.Y, r.Z, r.Y);
    fe_add(r.Z, t0, r.T);
    fe_sub(r.T, t0, r.T);
}

// -(x, y) = (-x, y): y + x and y - x change places, xy changes sign.
static void ge_sub(ge_p1p1& r, const ge_p3& p, const ge_cached& q)
{
    ge_cached minus{q.YminusX, q.YplusX, q.Z, {}};
    fe_neg(minus.T2d, q.T2d);
    ge_add(r, p, minus);
}

// r = p + q for an affine q (madd-2008-hwcd-3).
void ge_madd(ge_p1p1& r, const ge_p3& p, const precomp& q)
{
    fe t0;
    fe_add(r.X, p.Y, p.X);
    fe_sub(r.Y, p.Y, p.X);
    fe_mul(r.Z, r.X, q.yplusx);
    fe_mul(r.Y, r.Y, q.yminusx);
    fe_mul(r.T, q.xy2d, p.T);
    fe_add(t0, p.Z, p.Z);
    fe_sub(r.X, r.Z, r.Y);
    fe_add(r.Y, r.Z, r.Y);
    fe_add(r.Z, t0, r.T);
    fe_sub(r.T, t0, r.T);
}

precomp negated(const precomp& q)
{
    precomp minus{q.yminusx, q.yplusx, {}};
    fe_neg(minus.xy2d, q.xy2d);
    return minus;
}

void ge_encode(std::uint8_t s[32], const fe& X, const fe& Y, const fe& Z)
{
    fe recip, x, y;
    fe_invert(recip, Z);
    fe_mul(x, X, recip);
    fe_mul(y, Y, recip);
    fe_tobytes(s, y);
    s[31] ^= static_cast<std::uint8_t>(fe_isnegative(x) << 7);
}

// -A from its encoding, strictly: false when y is not below p, when no x
// exists, or when x is 0 and the sign bit is set. Variable time.
static bool ge_decode_negated(ge_p3& h, const std::uint8_t s[32])
{
    fe_frombytes(h.Y, s);
    std::uint8_t canonical[32];
    fe_tobytes(canonical, h.Y);
    for (int i = 0; i < 31; ++i)
        if (canonical[i] != s[i])
            return false;
    if (canonical[31] != (s[31] & 0x7f))
        return false;
    // x^2 = u/v with u = y^2 - 1, v = dy^2 + 1; x = u v^3 (u v^7)^((p-5)/8).
    fe u, v, v3, vxx, check;
    h.Z = fe_one();
    fe_sq(u, h.Y);
    fe_mul(v, u, CURVE_D);
    fe_sub(u, u, h.Z);
    fe_add(v, v, h.Z);
    fe_sq(v3, v);
    fe_mul(v3, v3, v);
    fe_sq(h.X, v3);
    fe_mul(h.X, h.X, v);
    fe_mul(h.X, h.X, u);
    fe_pow22523(h.X, h.X);
    fe_mul(h.X, h.X, v3);
    fe_mul(h.X, h.X, u);
    fe_sq(vxx, h.X);
    fe_mul(vxx, vxx, v);
    fe_sub(check, vxx, u);
    if (!fe_iszero_vartime(check)) {
        fe_add(check, vxx, u);
        if (!fe_iszero_vartime(check))
            return false;
        fe_mul(h.X, h.X, SQRT_M1);
    }
    const unsigned sign = s[31] >> 7;
    if (fe_iszero_vartime(h.X) && sign)
        return false;
    // The negation: x of the opposite sign to the encoded one.
    if (fe_isnegative(h.X) == sign)
        fe_neg(h.X, h.X);
    fe_mul(h.T, h.X, h.Y);
    return true;
}

// Whether A is one of the eight points of small order, [8]A the neutral
// point (0, 1): the only one with x = 0 that an eightfold multiple can be.
static bool ge_small_order(const ge_p3& A)
{
    ge_p1p1 t;
    ge_p2 s;
    ge_p3_dbl(t, A);
    ge_p1p1_to_p2(s, t);
    ge_p2_dbl(t, s);
    ge_p1p1_to_p2(s, t);
    ge_p2_dbl(t, s);
    ge_p1p1_to_p2(s, t);
    return fe_iszero_vartime(s.X);
}

// -A for a public key that verification takes: a canonical encoding of a
// point that is not of small order. Under a key of small order, signatures
// of any message are made without a private key (S = 0 and R the neutral
// point, for one): such a key is refused like one that does not decode.
static bool decode_public_key(ge_p3& minus_A, const std::uint8_t s[32])
{
    return ge_decode_negated(minus_A, s) && !ge_small_order(minus_A);
}

// Scalars mod L = 2^252 + 27742317777372353535851937790883648493, in signed
// limbs of 21 bits (limb i weighs 2^(21 i)). 2^252 = -27742317777372353535851937790883648493
// (mod L), which is these six limbs:
constexpr i64 FOLD[6] = {666643, 470296, 654183, -997805, 136657, -683901};
// and L itself:
constexpr i64 L_LIMBS[12] = {1430509, 1626855, 1442968, 997804, 1960495, 683900, 0, 0, 0, 0, 0, 2097152};

// Limb i of a little-endian number of `size` bytes: 21 bits, the last one
// whatever is left (the 4 bytes from its first byte hold every limb).
i64 load_limb(const std::uint8_t* s, int size, int i, int count)
{
    const int bit = 21 * i;
    const std::uint8_t* p = s + bit / 8;
    u32 word = 0;
    for (int k = 0; k < 4 && bit / 8 + k < size; ++k)
        word |= u32(p[k]) << (8 * k);
    word >>= bit % 8;
    return i == count - 1 ? word : (word & 0x1fffff);
}

// s[i] * 2^(21 i) moved into the six limbs 12 below it.
inline void fold(i64 s[], int i)
{
    for (int k = 0; k < 6; ++k)
        s[i - 12 + k] += s[i] * FOLD[k];
    s[i] = 0;
}

// Limb i within -2^20 .. 2^20, the rest to limb i + 1.
inline void carry_round(i64 s[], int i)
{
    const i64 c = (s[i] + (i64(1) << 20)) >> 21;
    s[i + 1] += c;
    s[i] -= c * (i64(1) << 21);
}

// Limb i within 0 .. 2^21 - 1, the rest to limb i + 1.
inline void carry_floor(i64 s[], int i)
{
    const i64 c = s[i] >> 21;
    s[i + 1] += c;
    s[i] -= c * (i64(1) << 21);
}

// The 32-byte encoding of (sum s[i] 2^(21 i)) mod L, below L, from 24 limbs
// of which the value is below 2^512 and every limb below 2^50 in magnitude.
// Arithmetic only: the same steps whatever the value.
void sc_reduce_limbs(std::uint8_t out[32], i64 s[24])
{
    for (int i = 0; i < 23; ++i)
        carry_round(s, i);
    for (int i = 23; i >= 18; --i)
        fold(s, i);
    for (int i = 6; i < 17; ++i)
        carry_round(s, i);
    for (int i = 17; i >= 12; --i)
        fold(s, i);
    for (int i = 0; i < 12; ++i)
        carry_round(s, i);
    fold(s, 12);
    for (int i = 0; i < 12; ++i)
        carry_round(s, i);
    fold(s, 12);
    // Now -L < value < L: limbs 0..10 made non-negative, the sign in limb
    // 11; L added when it is negative.
    for (int i = 0; i < 11; ++i)
        carry_floor(s, i);
    const i64 negative = s[11] >> 63;
    for (int i = 0; i < 12; ++i)
        s[i] += L_LIMBS[i] & negative;
    for (int i = 0; i < 11; ++i)
        carry_floor(s, i);
    std::memset(out, 0, 32);
    for (int i = 0; i < 12; ++i) {
        const int bit = 21 * i;
        const u64 bits = static_cast<u64>(s[i]) << (bit % 8);
        for (int k = 0; k < 4 && bit / 8 + k < 32; ++k)
            out[bit / 8 + k] |= static_cast<std::uint8_t>(bits >> (8 * k));
    }
}

// out = s mod L for a 64-byte s.
void sc_reduce(std::uint8_t out[32], const std::uint8_t s[64])
{
    i64 limbs[24];
    for (int i = 0; i < 24; ++i)
        limbs[i] = load_limb(s, 64, i, 24);
    sc_reduce_limbs(out, limbs);
    crypto_wipe(limbs, sizeof limbs);
}

// Whether the 32-byte s is below L (public data).
static bool sc_is_canonical(const std::uint8_t s[32])
{
    static const std::uint8_t L_BYTES[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] != L_BYTES[i])
            return s[i] < L_BYTES[i];
    }
    return false;
}

// The scalar's bits as signed odd digits, at most one in any 5 in a row,
// each within -15..15 (sliding window); variable time, for public scalars.
static void slide(std::int8_t r[256], const std::uint8_t a[32])
{
    for (int i = 0; i < 256; ++i)
        r[i] = static_cast<std::int8_t>(1 & (a[i >> 3] >> (i & 7)));
    for (int i = 0; i < 256; ++i) {
        if (!r[i])
            continue;
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (!r[i + b])
                continue;
            if (r[i] + (r[i + b] << b) <= 15) {
                r[i] = static_cast<std::int8_t>(r[i] + (r[i + b] << b));
                r[i + b] = 0;
            } else if (r[i] - (r[i + b] << b) >= -15) {
                r[i] = static_cast<std::int8_t>(r[i] - (r[i + b] << b));
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// [a]A + [b]B in p2, variable time.
static void ge_double_scalarmult_vartime(ge_p2& out, const std::uint8_t a[32], const ge_p3& A, const std::uint8_t b[32])
{
    std::int8_t aslide[256], bslide[256];
    slide(aslide, a);
    slide(bslide, b);
    ge_cached Ai[8];  // A, 3A, 5A, ..., 15A
    ge_p1p1 t;
    ge_p3 u, A2;
    ge_p3_to_cached(Ai[0], A);
    ge_p3_dbl(t, A);
    ge_p1p1_to_p3(A2, t);
    for (int i = 0; i < 7; ++i) {
        ge_add(t, A2, Ai[i]);
        ge_p1p1_to_p3(u, t);
        ge_p3_to_cached(Ai[i + 1], u);
    }
    out.X = fe_zero();
    out.Y = fe_one();
    out.Z = fe_one();
    int i = 255;
    while (i >= 0 && !aslide[i] && !bslide[i])
        --i;
    for (; i >= 0; --i) {
        ge_p2_dbl(t, out);
        if (aslide[i] > 0) {
            ge_p1p1_to_p3(u, t);
            ge_add(t, u, Ai[aslide[i] / 2]);
        } else if (aslide[i] < 0) {
            ge_p1p1_to_p3(u, t);
            ge_sub(t, u, Ai[(-aslide[i]) / 2]);
        }
        if (bslide[i] > 0) {
            ge_p1p1_to_p3(u, t);
            ge_madd(t, u, BASE_ODD[bslide[i] / 2]);
        } else if (bslide[i] < 0) {
            ge_p1p1_to_p3(u, t);
            ge_madd(t, u, negated(BASE_ODD[(-bslide[i]) / 2]));
        }
        ge_p1p1_to_p2(out, t);
    }
}

void challenge(std::uint8_t k[32], const std::uint8_t R[32], const std::uint8_t A[32], const std::uint8_t* message,
               std::size_t length)
{
    sha512_state state;
    sha512_init(&state);
    sha512_update(&state, R, 32);
    sha512_update(&state, A, 32);
    sha512_update(&state, message, length);
    const sha512_digest hram = sha512_final(&state);
    sc_reduce(k, hram.data());
}

}  // namespace ed25519_arith

using namespace ed25519_arith;

bool ed25519_public_key_valid(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    ge_p3 A;
    return decode_public_key(A, public_key);
}

bool ed25519_verify(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const std::uint8_t* message,
                    std::size_t length, const std::uint8_t signature[ED25519_SIGNATURE_SIZE])
{
    const std::uint8_t* R = signature;
    const std::uint8_t* S = signature + 32;
    if (!sc_is_canonical(S))
        return false;
    ge_p3 minus_A;
    if (!decode_public_key(minus_A, public_key))
        return false;
    std::uint8_t k[32];
    challenge(k, R, public_key, message, length);
    // [S]B - [k]A, encoded, against R byte for byte.
    ge_p2 check;
    ge_double_scalarmult_vartime(check, k, minus_A, S);
    std::uint8_t encoded[32];
    ge_encode(encoded, check.X, check.Y, check.Z);
    return std::memcmp(encoded, R, 32) == 0;
}
