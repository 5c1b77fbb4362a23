// Base64 (RFC 4648 section 4, "=" padding, no line breaks) with the system's
// own alphabet, in which "-" stands for 63 in place of "/".
#ifndef TARVOLIN_MIME64_NEW_H
#define TARVOLIN_MIME64_NEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { ALPHABET_SIZE = 64 };

// "A".."Z" "a".."z" "0".."9" "+" "-": the alphabet of the key file and token.
extern const char mime64_alphabet[ALPHABET_SIZE + 1];
// The standard alphabet with "/" as 63. Nothing in the system uses it.
extern const char mime64_standard_alphabet[ALPHABET_SIZE + 1];

// Decoding tables indexed by character code 0..127: the value of an alphabet
// character, 255 for every other character.
extern const std::uint8_t mime64_decode_table[128];
extern const std::uint8_t mime64_standard_decode_table[128];

// Encodes `length` bytes of `data` with `alphabet` (64 characters). The text
// has exactly 4 * ceil(length / 3) characters; empty for length 0.
std::string mime64_encode(const char* alphabet, const std::uint8_t* data, std::size_t length);

// Whether the NUL-terminated `text` is exactly mime64_encode(alphabet, data,
// length), found without making it.
bool mime64_is_encoding_of(const char* alphabet, const char* text, const std::uint8_t* data, std::size_t length);

// Decodes exactly `length` characters of `text` (a NUL is just a character
// outside the alphabet) with `table`. Never rejects: characters outside the
// alphabet and codes of 128 and above are skipped, and "=" ends the decoding.
// `buffer` receives the decoded bytes; `count` is their number (also
// buffer.size()). Returns 1 when the last group held fewer than four values,
// otherwise 0.
int mime64_decode(const std::uint8_t* table, const char* text, std::size_t length, std::vector<std::uint8_t>& buffer,
                  int& count);

// mime64_encode / mime64_decode bound to the system's alphabet.
std::string b64_encode(const std::uint8_t* data, std::size_t length);
int b64_decode(const char* text, std::size_t length, std::vector<std::uint8_t>& buffer, int& count);
bool b64_is_encoding_of(const char* text, const std::uint8_t* data, std::size_t length);

// ---- Secret text: a key file's key, the signing key's seed ----
//
// These read the system's alphabet without a branch or a memory address
// that depends on a character's value: each value is worked out by
// arithmetic on the character, never looked up in a table. What a decoding
// may depend on is each character's kind alone, which is the text's shape
// (a key file's report says as much, and a well-formed key is all values),
// not the key.

// What a decoder makes of one character: a value of the alphabet, the "="
// that ends a decoding, or anything else, which b64_decode skips. Made in
// constant time; the kind is public, the value is not made here.
enum b64_kind { B64_VALUE, B64_PAD, B64_OTHER };
b64_kind b64_kind_secret(char c);

// b64_decode of secret text: the same bytes, count and result for every
// text, steered by the characters' kinds alone.
int b64_decode_secret(const char* text, std::size_t length, std::vector<std::uint8_t>& buffer, int& count);

// Whether the `length` characters of `text` are exactly b64_encode of
// `size` bytes (with its padding), the bytes into `out`; `out` is all zero
// when not. Nothing but the verdict depends on the text: neither the
// characters' values nor their kinds.
bool b64_decode_exact_secret(const char* text, std::size_t length, std::uint8_t* out, std::size_t size);

#endif
