// The login token in its three formats (token_format.h), each written as
// base64 text in the system's alphabet. Each carries the fields M: its
// version, NUL, the user name, NUL, the issue time ("%d"), NUL.
//   1.0  M, zero fill to a multiple of 8, enciphered with triple DES in ECB
//        mode under the shared key.
//   2.0  M in clear, sealed under a key derived from the shared key.
//   3.0  M in clear, signed with the issuer's Ed25519 signing key.
// The issuer writes them (IssueToken, IssueSealedToken, IssueSignedToken);
// the gateway module decodes a token's text once (token_view_of) and opens
// the view in its format (DecipherToken, OpenSealedToken, OpenSignedToken).
#ifndef TARVOLIN_TOKEN_H
#define TARVOLIN_TOKEN_H

#include "des.h"
#include "diag_log.h"
#include "ed25519.h"
#include "sha256.h"
#include "token_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum {
    TOKEN_VERSION_SIZE = 10,    // 9 bytes and a terminating zero
    TOKEN_USER_SIZE = 256,      // 255 bytes and a terminating zero
    TOKEN_TIME_TEXT_SIZE = 16,  // 15 bytes and a terminating zero
    // The longest token text that the gateway module takes: it converts the
    // posted password into 255 bytes, terminator included. A longer token
    // can never log on, so none is issued.
    TOKEN_TEXT_MAX = 254,
};

// A parsed token. All zero when it could not be parsed; ctime 0 when no time
// could be read.
struct TokenData {
    char version[TOKEN_VERSION_SIZE];
    char user[TOKEN_USER_SIZE];
    std::int32_t ctime;
};

// Parses exactly `length` bytes of `data` (null: no data) into fields split
// at zero bytes: version, user, then the time text (the last non-empty field
// from the third on): a token of any format once deciphered or opened.
// Writes one line to `log` when it is on.
TokenData GetToken(std::size_t length, const std::uint8_t* data, diag_log* log);

// ---- The enciphered token, version 1.0 ----
//
// Issuer side.

// The token text for `user` issued at `time_text` under `schedule`:
// BuildTokenPlaintext then EncryptToken.
std::string IssueToken(const des_key_schedule* schedule, const char* version, const char* user,
                       const char* time_text);

// version, NUL, user, NUL, time text, NUL: len(version)+len(user)+len(time)+3 bytes.
std::vector<std::uint8_t> BuildTokenPlaintext(const char* version, const char* user, const char* time_text);

// Nothing when `length` is a multiple of 8; otherwise a copy of the
// `length` bytes of `data` followed by zero bytes up to the next multiple of 8.
std::optional<std::vector<std::uint8_t>> PadToBlock(std::size_t length, const std::uint8_t* data);

// Fills `plaintext` to a multiple of 8, enciphers it (ECB) and encodes it
// into `text`. Returns 0; or 1 with `text` empty when `schedule` is null.
int EncryptToken(const des_key_schedule* schedule, std::size_t length, const std::uint8_t* plaintext,
                 std::string& text);

// Module side.

// Deciphers (ECB) the `length` decoded bytes of a token text into `data`.
// Returns 0 with `data` holding the deciphered bytes (possibly none); or 1,
// leaving `data` as it was, when `schedule` is null or `length` is not a
// multiple of 8.
int DecipherToken(const des_key_schedule* schedule, std::size_t length, const std::uint8_t* decoded,
                  std::optional<std::vector<std::uint8_t>>& data);

// Decodes the zero-terminated `text` and deciphers it: DecipherToken of its
// b64_decode.
int DecryptToken(const des_key_schedule* schedule, const char* text, std::optional<std::vector<std::uint8_t>>& data);

// ---- The sealed token, version 2.0 ----
//
// M = "2.0", NUL, user name, NUL, issue time ("%d"), NUL: no fill, no
// encryption. The token text is the base64 (the system's alphabet, with its
// padding) of M followed by the first 16 bytes of HMAC-SHA-256(seal key, M),
// where the seal key is HMAC-SHA-256(K, "tarvolin token 2.0") for the 24 key
// bytes K. Whole cipher blocks of a 1.0 token can be cut out and the rest
// still deciphers to another user's token; the seal covers every byte of M.

// HMAC-SHA-256(key, "tarvolin token 2.0") for the `length` key bytes.
sha256_digest token_seal_key(const std::uint8_t* key, std::size_t length);

// The sealed token text for `user` issued at `time_text`.
std::string IssueSealedToken(const sha256_digest& seal_key, const char* user, const char* time_text);

// What opening a sealed token found.
enum sealed_status {
    SEALED_OK = 0,      // the seal holds and M is well formed
    SEALED_BROKEN,      // the seal does not hold under this key
    SEALED_MALFORMED,   // the seal holds, but M is not version, user, time, each ended by one zero byte
};

// Checks the seal of the `length` decoded bytes (token_bytes_format 2.0) under
// `seal_key`, in constant time, and then the form of M: exactly three zero
// bytes, the last one ending M; a user name of at most 255 bytes; a time
// text of "%d" form within signed 32 bits. On SEALED_OK, `message` holds M.
sealed_status OpenSealedToken(const sha256_digest& seal_key, std::size_t length, const std::uint8_t* decoded,
                              std::vector<std::uint8_t>& message);

// A seal key taken in for any number of seals: the key and the HMAC's
// states after its key block. As secret as the key; whoever holds one
// wipes it when done.
struct seal_key_states {
    sha256_digest key;
    hmac_sha256_key hmac;
};
void token_seal_prepare(seal_key_states* states, const sha256_digest& seal_key);

// OpenSealedToken under the seal key that `states` holds.
sealed_status OpenSealedTokenPrepared(const seal_key_states& states, std::size_t length, const std::uint8_t* decoded,
                                      std::vector<std::uint8_t>& message);

// Whether `text` is exactly the token text of its `length` decoded bytes:
// the encoding the issuer writes, with its padding and nothing else, so
// that one token has one text.
bool token_text_canonical(const char* text, std::size_t length, const std::uint8_t* decoded);

// ---- The signed token, version 3.0 ----
//
// M = "3.0", NUL, user name, NUL, issue time ("%d"), NUL, as for 2.0. The
// token text is the base64 (the system's alphabet, with its padding) of M
// followed by the 64-byte Ed25519 signature of M under the issuer's private
// key. A gateway holds only the public key: it can check a token but never
// make one. With a 10-digit time M and the signature take 80 bytes more
// than the user name, so names of up to 109 bytes fit TOKEN_TEXT_MAX.

// The signed token text for `user` issued at `time_text` under the private
// key `seed`, whose public key is `public_key`.
std::string IssueSignedToken(const std::uint8_t seed[ED25519_SEED_SIZE],
                             const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const char* user,
                             const char* time_text);

// What opening a signed token found.
enum signed_status {
    SIGNED_OK = 0,          // the signature verifies and M is well formed
    SIGNED_BAD_SIGNATURE,   // the signature does not verify under this public key
    SIGNED_MALFORMED,       // the signature verifies, but M is not version, user, time, each ended by one zero byte
};

// Verifies the signature of the `length` decoded bytes (token_bytes_format 3.0)
// under `public_key` (strictly, ed25519_verify), then the form of M as
// OpenSealedToken does. On SIGNED_OK, `message` holds M.
signed_status OpenSignedToken(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], std::size_t length,
                              const std::uint8_t* decoded, std::vector<std::uint8_t>& message);

// ---- A token text, decoded once ----

// The format that `length` decoded bytes name: 2.0 or 3.0 when they are
// longer than that format's seal or signature and begin with its version
// and a zero byte, else 1.0 (whose bytes are enciphered and name nothing).
token_format token_bytes_format(std::size_t length, const std::uint8_t* decoded);

// A logon's password, decoded once: every check of the logon reads this,
// and nothing decodes the text again.
struct token_view {
    std::vector<std::uint8_t> decoded;  // the text's b64_decode, which refuses nothing: characters outside the
                                        // alphabet are skipped and "=" ends it, so many texts give one token
    bool as_issued;                     // the text is exactly the encoding of `decoded`, as an issuer writes it
                                        // (token_text_canonical)
    token_format format;                // the format to read it in: token_bytes_format, except that 3.0 bytes
                                        // in any text but their own are read as 1.0, as they were before 3.0
};

// The view of the zero-terminated `text`. A 2.0 text that is not as issued
// stays 2.0: its check refuses it as a broken seal.
token_view token_view_of(const char* text);

#endif
