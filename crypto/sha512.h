// SHA-512 (FIPS 180-4) over byte buffers: the hash inside Ed25519.
#ifndef TARVOLIN_SHA512_H
#define TARVOLIN_SHA512_H

#include <array>
#include <cstddef>
#include <cstdint>

enum {
    SHA512_DIGEST_SIZE = 64,
    SHA512_BLOCK_SIZE = 128,
};

typedef std::array<std::uint8_t, SHA512_DIGEST_SIZE> sha512_digest;

// A digest under way: data may be added in pieces of any size.
struct sha512_state {
    std::uint64_t h[8];
    std::uint64_t total;                      // bytes added so far (messages under 2^64 bytes)
    std::uint8_t block[SHA512_BLOCK_SIZE];    // the unfinished block
    std::size_t filled;                       // its bytes, 0..127
};

void sha512_init(sha512_state* state);
// Adds `length` bytes of `data` (null only when `length` is 0).
void sha512_update(sha512_state* state, const void* data, std::size_t length);
// The digest of everything added; `state` is wiped afterwards.
sha512_digest sha512_final(sha512_state* state);

// The digest of `length` bytes of `data`, in one call.
sha512_digest sha512(const void* data, std::size_t length);

#endif
