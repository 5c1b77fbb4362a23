// Ed25519 signatures (RFC 8032, PureEdDSA, section 5.1): the signature of
// the 3.0 login token. The issuer alone holds the 32-byte private key (the
// seed); gateways hold only the public key, which can check a signature but
// never make one.
#ifndef TARVOLIN_ED25519_H
#define TARVOLIN_ED25519_H

#include <cstddef>
#include <cstdint>

enum {
    ED25519_SEED_SIZE = 32,
    ED25519_PUBLIC_KEY_SIZE = 32,
    ED25519_SIGNATURE_SIZE = 64,
};

// The public key of the private key `seed` (RFC 8032 5.1.5). Runs in
// constant time; every secret intermediate is wiped before it returns.
void ed25519_public_key(const std::uint8_t seed[ED25519_SEED_SIZE],
                        std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE]);

// The signature of the `length` bytes of `message` (null only when `length`
// is 0) under `seed`, whose public key is `public_key` (RFC 8032 5.1.6).
// Runs in constant time with respect to the seed and the nonce; every secret
// intermediate is wiped before it returns. `signature` may not overlap the
// other buffers. `public_key` must be the seed's own (ed25519_public_key of
// it, or a stored key checked against that): signing with any other leaks
// the seed's signing power. S is r + k a mod L with k hashed from the public
// key given, so two signatures of one message under two public keys share r
// and give away a, the secret scalar, which signs anything.
void ed25519_sign(const std::uint8_t seed[ED25519_SEED_SIZE],
                  const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const std::uint8_t* message,
                  std::size_t length, std::uint8_t signature[ED25519_SIGNATURE_SIZE]);

// Whether `public_key` is the canonical encoding of a point on the curve:
// y below p, and x recoverable (x = 0 with the sign bit set is refused);
// and not one of the eight points of small order, under which anyone can
// make signatures that verify. A key found among the two kept for
// verification is not decoded again.
bool ed25519_public_key_valid(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE]);

// Whether `signature` is a signature of the `length` bytes of `message`
// under `public_key` (RFC 8032 5.1.7), strictly: false when the public key
// is not valid (ed25519_public_key_valid), when S is not below the group
// order L, or when the encoding of [S]B - [k]A is not byte for byte the R of
// the signature (so a non-canonical R never verifies). Variable time (all
// of it is public). A table of multiples of A is made for each public key
// and kept for the last two keys verified under, found by their 32 bytes
// (ed25519_key_cache.cpp), so that a gateway that reads its public key, and
// its previous one, anew on every logon decodes each key once; safe in any
// number of threads at once. A key that the table of neither entry was made
// for costs about six verifications the first time.
bool ed25519_verify(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const std::uint8_t* message,
                    std::size_t length, const std::uint8_t signature[ED25519_SIGNATURE_SIZE]);

#endif
