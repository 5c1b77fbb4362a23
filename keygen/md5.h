// MD5 message digest (RFC 1321).
#ifndef TARVOLIN_MD5_H
#define TARVOLIN_MD5_H

#include <cstddef>
#include <cstdint>

enum { MD5_DIGEST_SIZE = 16 };

// Writes the 16-byte MD5 digest of `length` bytes of `data` into `digest`.
void md5_digest(const std::uint8_t* data, std::size_t length, std::uint8_t digest[MD5_DIGEST_SIZE]);

#endif
