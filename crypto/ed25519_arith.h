// The Ed25519 arithmetic that signing (ed25519_sign.cpp) shares with
// verification (ed25519.cpp, which defines it): field elements, points and
// scalars mod L. Signing sits in a file of its own so that a program that
// only verifies, such as the gateway module, links none of its code and none
// of its table on either build. For the crypto files alone; callers use
// ed25519.h.
#ifndef TARVOLIN_ED25519_ARITH_H
#define TARVOLIN_ED25519_ARITH_H

#include <cstddef>
#include <cstdint>

namespace ed25519_arith {

typedef std::int32_t i32;
typedef std::int64_t i64;
typedef std::uint32_t u32;
typedef std::uint64_t u64;

struct fe {
    i32 v[10];
};

// (y + x, y - x, 2dxy) of an affine point.
struct precomp {
    fe yplusx, yminusx, xy2d;
};

// Points. p2: (X:Y:Z); p3: (X:Y:Z:T); p1p1: ((X:Z), (Y:T)), the result of an
// addition or doubling before its last multiplications.
struct ge_p2 {
    fe X, Y, Z;
};
struct ge_p3 {
    fe X, Y, Z, T;
};
struct ge_p1p1 {
    fe X, Y, Z, T;
};

fe fe_zero();
fe fe_one();

void ge_p1p1_to_p2(ge_p2& r, const ge_p1p1& p);
void ge_p1p1_to_p3(ge_p3& r, const ge_p1p1& p);
// r = 2p.
void ge_p2_dbl(ge_p1p1& r, const ge_p2& p);
void ge_p3_dbl(ge_p1p1& r, const ge_p3& p);
// r = p + q for an affine q.
void ge_madd(ge_p1p1& r, const ge_p3& p, const precomp& q);
// -q.
precomp negated(const precomp& q);
// The 32-byte encoding of the point (X:Y:Z).
void ge_encode(std::uint8_t s[32], const fe& X, const fe& Y, const fe& Z);

// Limb i of 21 bits of a little-endian number of `size` bytes, of `count`
// limbs in all; the last limb takes whatever bits are left.
i64 load_limb(const std::uint8_t* s, int size, int i, int count);
// The 32-byte encoding of (sum s[i] 2^(21 i)) mod L from 24 limbs, each
// below 2^50 in magnitude, the value below 2^512. Arithmetic only.
void sc_reduce_limbs(std::uint8_t out[32], i64 s[24]);
// out = s mod L for a 64-byte s.
void sc_reduce(std::uint8_t out[32], const std::uint8_t s[64]);

// k = SHA-512(R || A || M) mod L, for the `length` bytes of M at `message`.
void challenge(std::uint8_t k[32], const std::uint8_t R[32], const std::uint8_t A[32], const std::uint8_t* message,
               std::size_t length);

}  // namespace ed25519_arith

#endif
