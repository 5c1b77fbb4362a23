// DES (FIPS 46-3) and triple DES (encrypt-decrypt-encrypt, NIST SP 800-67)
// over whole 8-byte blocks, in ECB mode or, given an initialisation vector,
// CBC mode.
#ifndef TARVOLIN_DES_H
#define TARVOLIN_DES_H

#include <cstddef>
#include <cstdint>
#include <optional>

enum {
    DES_ENCRYPT = 0,  // any other direction deciphers
    DES_DECRYPT = 1,
};

enum {
    CRYPTO_ERR_BAD_ARGUMENT = -5,  // key count outside 1..3, length not a multiple of 8
    CRYPTO_ERR_NO_MEMORY = -7,     // kept for the hook's callers; a schedule is never allocated on the heap here
};

enum { DES_MAX_KEYS = 3 };

// Expanded keys: the key count, then for each key its 16 round subkeys in
// encryption order, two 32-bit words each (S-boxes 1, 3, 5, 7 in the first
// word, 2, 4, 6, 8 in the second, 6 bits at bits 29-24, 21-16, 13-8, 5-0).
struct des_key_schedule {
    std::int32_t count;
    std::uint32_t subkeys[DES_MAX_KEYS * 32];
};

// The library's error hook: receives a negative code and returns. It keeps
// nothing; a test may install an observer with crypto_set_error_observer.
void crypto_error(int code);
// Installs `observer` (or null for none) to be called by crypto_error. Only
// tests do this; the deliverables never install one.
void crypto_set_error_observer(void (*observer)(int code));

// Expands `count` keys of 8 bytes each (K1, K2, K3 back to back; parity bits
// ignored) into `schedule`. Returns `schedule`, or null when count is
// outside 1..3 or `key` or `schedule` is null (then crypto_error(-5) and
// `schedule` is untouched).
des_key_schedule* des_set_keys(const std::uint8_t* key, int count, des_key_schedule* schedule);
// The same into a new schedule that the caller owns; nothing on failure.
std::optional<des_key_schedule> des_set_keys(const std::uint8_t* key, int count);

// Enciphers (direction 0) or deciphers (any other) `length` bytes, a multiple
// of 8 (0 allowed), from `input` to `output`. `output` may equal `input`, or
// be null to process without storing. With `ivec` (8 bytes, read and
// rewritten with the last ciphertext block) the mode is CBC, else ECB.
// A null schedule, a schedule count outside 1..3, a bad length or a null
// `input` with a length calls crypto_error(-5) and writes neither `output`
// nor `ivec`. Allocates nothing.
void des_crypt(unsigned direction, const des_key_schedule* schedule, std::uint8_t* ivec, const std::uint8_t* input,
               std::uint8_t* output, std::size_t length);

#endif
