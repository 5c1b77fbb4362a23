// Ed25519 signing and key derivation (RFC 8032, 5.1.5 and 5.1.6), on the
// arithmetic they share with verification (ed25519_arith.h). Only the
// issuers link this file: the gateway module verifies and never signs.
//
// The seed, the expanded scalar and the nonce meet no branch and no memory
// index: the fixed-base multiple [a]B reads every entry of a table row and
// keeps one by masks, and scalars are reduced mod L with arithmetic only.
#include "ed25519.h"

#include "ed25519_arith.h"
#include "sha512.h"
#include "wipe.h"

namespace {

using namespace ed25519_arith;

#include "ed25519_base_comb.inc"

// f = g when b is 1, f unchanged when b is 0, by masks.
void fe_cmov(fe& f, const fe& g, u32 b)
{
    const fe_limb mask = static_cast<fe_limb>(fe_limb(0) - static_cast<fe_limb>(b));
    for (int i = 0; i < FE_LIMBS; ++i)
        f.v[i] ^= (f.v[i] ^ g.v[i]) & mask;
}

void ge_p3_identity(ge_p3& h)
{
    h.X = fe_zero();
    h.Y = fe_one();
    h.Z = fe_one();
    h.T = fe_zero();
}

// 1 when b == c, else 0, for small values; arithmetic only.
u32 equal(i32 b, i32 c)
{
    const u32 x = static_cast<u32>(b ^ c);
    return static_cast<u32>((static_cast<u64>(x) - 1) >> 63);
}

// BASE_COMB[row][|b| - 1] negated when b < 0, or the identity when b == 0,
// reading every entry of the row.
void select_base(precomp& t, int row, i32 b)
{
    const u32 negative = static_cast<u32>(b) >> 31;
    const i32 babs = b - static_cast<i32>((0u - negative) & (static_cast<u32>(b) << 1));
    t.yplusx = fe_one();
    t.yminusx = fe_one();
    t.xy2d = fe_zero();
    for (int j = 0; j < 8; ++j) {
        const u32 hit = equal(babs, j + 1);
        fe_cmov(t.yplusx, BASE_COMB[row][j].yplusx, hit);
        fe_cmov(t.yminusx, BASE_COMB[row][j].yminusx, hit);
        fe_cmov(t.xy2d, BASE_COMB[row][j].xy2d, hit);
    }
    precomp minus = negated(t);
    fe_cmov(t.yplusx, minus.yplusx, negative);
    fe_cmov(t.yminusx, minus.yminusx, negative);
    fe_cmov(t.xy2d, minus.xy2d, negative);
    crypto_wipe(&minus, sizeof minus);
}

// The encoding of [a]B for a scalar a below 2^255, in constant time: a as 64
// signed digits -8..8 of 4 bits, a = sum e[i] 16^i; the odd digits are added
// from the rows 16^(2i) B, then the sum multiplied by 16, then the even ones.
void ge_scalarmult_base_encode(std::uint8_t out[32], const std::uint8_t a[32])
{
    std::int8_t e[64];
    scalar_digits16(e, a);

    ge_p3 h;
    ge_p1p1 r;
    ge_p2 s;
    precomp t;
    ge_p3_identity(h);
    for (int i = 1; i < 64; i += 2) {
        select_base(t, i / 2, e[i]);
        ge_madd(r, h, t);
        ge_p1p1_to_p3(h, r);
    }
    ge_p3_dbl(r, h);
    ge_p1p1_to_p2(s, r);
    ge_p2_dbl(r, s);
    ge_p1p1_to_p2(s, r);
    ge_p2_dbl(r, s);
    ge_p1p1_to_p2(s, r);
    ge_p2_dbl(r, s);
    ge_p1p1_to_p3(h, r);
    for (int i = 0; i < 64; i += 2) {
        select_base(t, i / 2, e[i]);
        ge_madd(r, h, t);
        ge_p1p1_to_p3(h, r);
    }
    ge_encode(out, h.X, h.Y, h.Z);
    crypto_wipe(e, sizeof e);
    crypto_wipe(&h, sizeof h);
    crypto_wipe(&r, sizeof r);
    crypto_wipe(&s, sizeof s);
    crypto_wipe(&t, sizeof t);
}

// out = (a b + c) mod L for 32-byte a, b and c.
void sc_muladd(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32], const std::uint8_t c[32])
{
    i64 al[12], bl[12], s[24] = {0};
    for (int i = 0; i < 12; ++i) {
        al[i] = load_limb(a, 32, i, 12);
        bl[i] = load_limb(b, 32, i, 12);
        s[i] = load_limb(c, 32, i, 12);
    }
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
            s[i + j] += al[i] * bl[j];
    sc_reduce_limbs(out, s);
    crypto_wipe(al, sizeof al);
    crypto_wipe(bl, sizeof bl);
    crypto_wipe(s, sizeof s);
}

// The secret scalar a (clamped, RFC 8032 5.1.5) and the nonce prefix: the
// two halves of SHA-512(seed).
sha512_digest expand_seed(const std::uint8_t seed[ED25519_SEED_SIZE])
{
    sha512_digest h = sha512(seed, ED25519_SEED_SIZE);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    return h;
}

}  // namespace

void ed25519_public_key(const std::uint8_t seed[ED25519_SEED_SIZE],
                        std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    sha512_digest h = expand_seed(seed);
    ge_scalarmult_base_encode(public_key, h.data());
    crypto_wipe(h.data(), h.size());
}

void ed25519_sign(const std::uint8_t seed[ED25519_SEED_SIZE],
                  const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const std::uint8_t* message,
                  std::size_t length, std::uint8_t signature[ED25519_SIGNATURE_SIZE])
{
    sha512_digest h = expand_seed(seed);
    sha512_state state;
    // r = SHA-512(prefix || M) mod L; R = [r]B.
    sha512_init(&state);
    sha512_update(&state, h.data() + 32, 32);
    sha512_update(&state, message, length);
    sha512_digest nonce = sha512_final(&state);
    std::uint8_t r[32];
    sc_reduce(r, nonce.data());
    ge_scalarmult_base_encode(signature, r);
    // S = (r + k a) mod L.
    std::uint8_t k[32];
    challenge(k, signature, public_key, message, length);
    sc_muladd(signature + 32, k, h.data(), r);
    crypto_wipe(h.data(), h.size());
    crypto_wipe(nonce.data(), nonce.size());
    crypto_wipe(r, sizeof r);
}
