// Ed25519 (RFC 8032, 5.1) on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2
// over GF(p), p = 2^255 - 19.
//
// Field elements are five 51-bit limbs on x86-64 (ed25519_field64.inc) and
// ten limbs of 26 and 25 bits elsewhere (ed25519_field32.inc); everything
// above the field is one code path. Points are in extended coordinates
// (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z.
//
// This file verifies, and holds the arithmetic that signing and key
// derivation (ed25519_sign.cpp) share with verification (ed25519_arith.h).
// Secret data (the seed, the expanded scalar, the nonce) meets no branch and
// no memory index: the fixed-base multiple [a]B reads every entry of a table
// row and keeps one by masks, scalars are reduced mod L with arithmetic only.
// Verification handles public data and takes the faster, variable-time paths:
// [S]B - [k]A from comb tables of B and of A (verify_table), 64 additions
// each and four doublings shared, with no doubling per bit of the scalars.
#include "ed25519.h"

#include "ed25519_arith.h"
#include "sha512.h"
#include "wipe.h"

#include <cstring>
#include <vector>

namespace ed25519_arith {

#include "ed25519_tables.inc"

#if TARVOLIN_ED25519_FE64
#include "ed25519_field64.inc"
#else
#include "ed25519_field32.inc"
#endif

fe fe_zero()
{
    return fe{{0}};
}

fe fe_one()
{
    return fe{{1}};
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

void scalar_digits16(std::int8_t e[64], const std::uint8_t a[32])
{
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<std::int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<std::int8_t>((a[i] >> 4) & 15);
    }
    std::int8_t c = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<std::int8_t>(e[i] + c);
        c = static_cast<std::int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<std::int8_t>(e[i] - c * 16);
    }
    e[63] = static_cast<std::int8_t>(e[63] + c);
}

// The canonical form of f, whatever its limbs: a table entry is then as
// small as the tables written by scripts/ed25519_tables.py.
static void fe_canonical(fe& f)
{
    std::uint8_t s[32];
    fe_tobytes(s, f);
    fe_frombytes(f, s);
}

// The comb table of P (verify_table): each row's eight multiples by
// additions, the next row's point by eight doublings, then all 256 made
// affine with one inversion (Montgomery's trick). Variable time.
static void comb_build(verify_table& table, const ge_p3& P)
{
    enum { ROWS = 32, COLUMNS = 8, N = ROWS * COLUMNS };
    std::vector<ge_p3> points(N);
    ge_p3 start = P;
    ge_p1p1 t;
    ge_p2 s;
    for (int i = 0; i < ROWS; ++i) {
        ge_cached step;
        ge_p3_to_cached(step, start);
        points[COLUMNS * i] = start;
        for (int j = 1; j < COLUMNS; ++j) {
            ge_add(t, points[COLUMNS * i + j - 1], step);
            ge_p1p1_to_p3(points[COLUMNS * i + j], t);
        }
        // 16^2 = 2^8: eight doublings.
        ge_p3_to_p2(s, start);
        for (int d = 0; d < 7; ++d) {
            ge_p2_dbl(t, s);
            ge_p1p1_to_p2(s, t);
        }
        ge_p2_dbl(t, s);
        ge_p1p1_to_p3(start, t);
    }
    // prefix[n] = Z_0 ... Z_n; then 1/Z_n = prefix[n - 1] / prefix[n].
    std::vector<fe> prefix(N);
    prefix[0] = points[0].Z;
    for (int n = 1; n < N; ++n)
        fe_mul(prefix[n], prefix[n - 1], points[n].Z);
    fe inverse, recip, x, y;
    fe_invert(inverse, prefix[N - 1]);
    for (int n = N - 1; n >= 0; --n) {
        if (n > 0) {
            fe_mul(recip, inverse, prefix[n - 1]);
            fe_mul(inverse, inverse, points[n].Z);
        } else {
            recip = inverse;
        }
        fe_mul(x, points[n].X, recip);
        fe_mul(y, points[n].Y, recip);
        precomp& e = table.row[n / COLUMNS][n % COLUMNS];
        fe_add(e.yplusx, y, x);
        fe_sub(e.yminusx, y, x);
        fe_mul(e.xy2d, x, y);
        fe_mul(e.xy2d, e.xy2d, CURVE_2D);
        fe_canonical(e.yplusx);
        fe_canonical(e.yminusx);
        fe_canonical(e.xy2d);
    }
}

// h += [d] (row's point), for a digit d of -8..8.
static void add_digit(ge_p3& h, const precomp row[8], int d)
{
    ge_p1p1 r;
    if (d > 0)
        ge_madd(r, h, row[d - 1]);
    else if (d < 0)
        ge_madd(r, h, negated(row[-d - 1]));
    else
        return;
    ge_p1p1_to_p3(h, r);
}

// [a]P + [b]Q from the digits of a and b (scalar_digits16) and the comb
// tables of P and Q: the odd digits of both, sixteen times that, then the
// even digits. Four doublings in all. Variable time.
static void comb_double_scalarmult(ge_p3& h, const std::int8_t a[64], const verify_table& P, const std::int8_t b[64],
                                   const verify_table& Q)
{
    h.X = fe_zero();
    h.Y = fe_one();
    h.Z = fe_one();
    h.T = fe_zero();
    for (int i = 1; i < 64; i += 2) {
        add_digit(h, P.row[i / 2], a[i]);
        add_digit(h, Q.row[i / 2], b[i]);
    }
    ge_p1p1 t;
    ge_p2 s;
    ge_p3_dbl(t, h);
    for (int d = 0; d < 3; ++d) {
        ge_p1p1_to_p2(s, t);
        ge_p2_dbl(t, s);
    }
    ge_p1p1_to_p3(h, t);
    for (int i = 0; i < 64; i += 2) {
        add_digit(h, P.row[i / 2], a[i]);
        add_digit(h, Q.row[i / 2], b[i]);
    }
}

// The comb table of B, made at the first verification (as every other
// table is): the same for every key, and never written again.
static const verify_table& base_table()
{
    static verify_table table;
    static const bool built = [] {
        // B's encoding: y = 4/5, x even.
        std::uint8_t encoded[32];
        std::memset(encoded, 0x66, sizeof encoded);
        encoded[0] = 0x58;
        ge_p3 B;
        ge_decode_negated(B, encoded);
        fe_neg(B.X, B.X);
        fe_neg(B.T, B.T);
        comb_build(table, B);
        return true;
    }();
    (void)built;
    return table;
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

bool verify_table_build(verify_table& table, const std::uint8_t public_key[32])
{
    ge_p3 minus_A;
    if (!decode_public_key(minus_A, public_key))
        return false;
    comb_build(table, minus_A);
    return true;
}

bool public_key_decodes(const std::uint8_t public_key[32])
{
    ge_p3 A;
    return decode_public_key(A, public_key);
}

bool verify_with_table(const verify_table& minus_A, const std::uint8_t public_key[32], const std::uint8_t* message,
                       std::size_t length, const std::uint8_t signature[64])
{
    const std::uint8_t* R = signature;
    const std::uint8_t* S = signature + 32;
    if (!sc_is_canonical(S))
        return false;
    std::uint8_t k[32];
    challenge(k, R, public_key, message, length);
    // [S]B - [k]A, encoded, against R byte for byte.
    std::int8_t s_digits[64], k_digits[64];
    scalar_digits16(s_digits, S);
    scalar_digits16(k_digits, k);
    ge_p3 check;
    comb_double_scalarmult(check, s_digits, base_table(), k_digits, minus_A);
    std::uint8_t encoded[32];
    ge_encode(encoded, check.X, check.Y, check.Z);
    return std::memcmp(encoded, R, 32) == 0;
}

}  // namespace ed25519_arith
