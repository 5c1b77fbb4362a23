// The login token's formats: one enumerator each, and what is known of each
// in one table beside it, which every part reads: the CGI's settings and its
// issuer, the gateway module's check and its minimum version, tarvolin_admin.
//
// A new format is an enumerator, its row in TOKEN_FORMATS, and a case in
// every switch over token_format that the compiler then names: no such
// switch has a default, and the build makes a missing case an error
// (-Werror=switch). A row missing or out of place fails a static_assert.
#ifndef TARVOLIN_TOKEN_FORMAT_H
#define TARVOLIN_TOKEN_FORMAT_H

#include "ed25519.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

// In the order they came: a gateway's minimum version takes its own format
// and every later one (~kx_auth_token_min_version).
enum token_format : int {
    TOKEN_FORMAT_1_0,  // enciphered under the shared key
    TOKEN_FORMAT_2_0,  // sealed under the shared key
    TOKEN_FORMAT_3_0,  // signed with the signing key
};

// How a format protects its fields M (version, NUL, user, NUL, time, NUL).
enum token_protection {
    TOKEN_ENCIPHERED,  // M, zero filled to whole blocks, enciphered with triple DES (ECB): the bytes hide M
    TOKEN_SEALED,      // M in clear, then its seal: HMAC-SHA-256 under a key derived from the shared key
    TOKEN_SIGNED,      // M in clear, then its Ed25519 signature
};

// The key file a format is issued and checked under.
enum token_key {
    TOKEN_KEY_SHARED,  // the shared key file (tarvolin.key), on the CGI and the gateway hosts alike
    TOKEN_KEY_PAIR,    // the signing key (tarvolin.sign) on the CGI hosts, its public key (tarvolin.pub) on the gateways
};

enum {
    TOKEN_SEAL_SIZE = 16,                            // the first 16 bytes of the HMAC
    TOKEN_SIGNATURE_SIZE = ED25519_SIGNATURE_SIZE,
};

struct token_format_facts {
    token_format format;          // the row's own enumerator
    const char* version;          // the first field of M; the format's name in the settings file, the host
                                  // parameter, log lines and reports
    const char* protection_name;  // tarvolin_admin's word for it: "1.0 (enciphered)"
    token_protection protection;
    token_key key;
    std::size_t tag_size;         // the bytes after M: its seal or signature (0 when enciphered)
};

inline constexpr token_format_facts TOKEN_FORMATS[] = {
    {TOKEN_FORMAT_1_0, "1.0", "enciphered", TOKEN_ENCIPHERED, TOKEN_KEY_SHARED, 0},
    {TOKEN_FORMAT_2_0, "2.0", "sealed", TOKEN_SEALED, TOKEN_KEY_SHARED, TOKEN_SEAL_SIZE},
    {TOKEN_FORMAT_3_0, "3.0", "signed", TOKEN_SIGNED, TOKEN_KEY_PAIR, TOKEN_SIGNATURE_SIZE},
};
inline constexpr std::size_t TOKEN_FORMAT_COUNT = std::size(TOKEN_FORMATS);

// The row of `format`.
inline constexpr const token_format_facts& token_facts(token_format format)
{
    return TOKEN_FORMATS[format];
}

// The format whose version is exactly `text`; nothing for any other text.
std::optional<token_format> token_format_named(const std::string& text);

// The versions of every format in their order, for a message: "1.0, 2.0 or
// 3.0" with `last` "or".
std::string token_version_list(const char* last);

// "2.0 (sealed)": the version and the protection's word.
std::string token_format_label(token_format format);

#endif
