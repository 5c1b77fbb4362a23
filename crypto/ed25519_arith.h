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

// Field elements: five 51-bit limbs on x86-64 (ed25519_field64.inc), ten
// limbs of 26 and 25 bits elsewhere (ed25519_field32.inc). Defining
// TARVOLIN_ED25519_FE32 takes the second on x86-64 too, so that the tests
// run both there.
#if defined(__x86_64__) && defined(__SIZEOF_INT128__) && !defined(TARVOLIN_ED25519_FE32)
#define TARVOLIN_ED25519_FE64 1
typedef u64 fe_limb;
enum { FE_LIMBS = 5 };
#else
#define TARVOLIN_ED25519_FE64 0
typedef i32 fe_limb;
enum { FE_LIMBS = 10 };
#endif
struct fe {
    fe_limb v[FE_LIMBS];
};

// A constant of the tables (ed25519_tables.inc, ed25519_base_comb.inc),
// written as the ten limbs of 26, 25, 26, ... bits, each within its width:
// two of them make one 51-bit limb.
#if TARVOLIN_ED25519_FE64
#define FE(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)                                                                     \
    {                                                                                                                  \
        {                                                                                                              \
            u64(a0) | u64(a1) << 26, u64(a2) | u64(a3) << 26, u64(a4) | u64(a5) << 26, u64(a6) | u64(a7) << 26,         \
                u64(a8) | u64(a9) << 26                                                                                \
        }                                                                                                              \
    }
#else
#define FE(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)                                                                     \
    {                                                                                                                  \
        { a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 }                                                                     \
    }
#endif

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

// The scalar a below 2^255 as 64 signed digits -8..8 of 4 bits, a = sum
// e[i] 16^i. Arithmetic only.
void scalar_digits16(std::int8_t e[64], const std::uint8_t a[32]);

// ---- Verification ----

// The multiples of a point P that verification reads, a comb of 4-bit
// digits as signing's table of B is: row[i][j] = (j + 1) 16^(2i) P, so that
// [a]P takes no more than 64 additions and four doublings. About 30 KB.
struct verify_table {
    precomp row[32][8];
};

// The table of -A for `public_key`, decoded and checked strictly: false,
// the table untouched, when the key is refused (ed25519_public_key_valid).
// It costs about six verifications (ed25519_bench, "verify, new key"), and
// saves the doublings of every verification under the key after.
bool verify_table_build(verify_table& minus_A, const std::uint8_t public_key[32]);

// Whether `public_key` decodes strictly (ed25519_public_key_valid), by
// decoding it.
bool public_key_decodes(const std::uint8_t public_key[32]);

// ed25519_verify under `public_key`, whose table (verify_table_build) is
// `minus_A`.
bool verify_with_table(const verify_table& minus_A, const std::uint8_t public_key[32], const std::uint8_t* message,
                       std::size_t length, const std::uint8_t signature[64]);

}  // namespace ed25519_arith

#endif
