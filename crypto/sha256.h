// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) over byte buffers: the
// seal of the 2.0 login token.
#ifndef TARVOLIN_SHA256_H
#define TARVOLIN_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>

enum {
    SHA256_DIGEST_SIZE = 32,
    SHA256_BLOCK_SIZE = 64,
};

typedef std::array<std::uint8_t, SHA256_DIGEST_SIZE> sha256_digest;

// A digest under way: data may be added in pieces of any size.
struct sha256_state {
    std::uint32_t h[8];
    std::uint64_t total;                      // bytes added so far
    std::uint8_t block[SHA256_BLOCK_SIZE];    // the unfinished block
    std::size_t filled;                       // its bytes, 0..63
};

void sha256_init(sha256_state* state);
// Adds `length` bytes of `data` (null only when `length` is 0).
void sha256_update(sha256_state* state, const void* data, std::size_t length);
// The digest of everything added; `state` is wiped afterwards.
sha256_digest sha256_final(sha256_state* state);

// The digest of `length` bytes of `data`, in one call.
sha256_digest sha256(const void* data, std::size_t length);

// HMAC-SHA-256 of `length` bytes of `data` under `key_length` bytes of
// `key` (any length; a key longer than a block is hashed first).
sha256_digest hmac_sha256(const void* key, std::size_t key_length, const void* data, std::size_t length);

// An HMAC-SHA-256 key taken in once for any number of messages: the hash
// states after its inner and its outer key block. As secret as the key.
struct hmac_sha256_key {
    sha256_state inner;
    sha256_state outer;
};

// `key_length` bytes of `key` as hmac_sha256 takes them in.
void hmac_sha256_prepare(hmac_sha256_key* prepared, const void* key, std::size_t key_length);

// HMAC-SHA-256 of `length` bytes of `data` under a prepared key: the same
// digest as hmac_sha256 under the key itself. `prepared` stays as it was.
sha256_digest hmac_sha256_prepared(const hmac_sha256_key& prepared, const void* data, std::size_t length);

// Whether the `length` bytes at `a` and `b` are equal, taking the same time
// whichever bytes differ.
bool equal_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);

#endif
