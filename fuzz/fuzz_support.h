// What the fuzz targets share: the independent references they compare the
// system's code with (base64 rules, code page 1252, token fields, decimal
// reading, OpenSSL's triple DES), scratch files, and the log line checks.
// Nothing here calls the code under test.
#ifndef TARVOLIN_FUZZ_SUPPORT_H
#define TARVOLIN_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <string>
#include <vector>

typedef std::vector<std::uint8_t> bytes;

// ---- Reporting ----------------------------------------------------------------

// Writes the failed check and `detail` to standard error and traps, so that
// libFuzzer keeps the input as a crash artifact.
[[noreturn]] void fuzz_fail(const char* check, const std::string& detail);
#define FUZZ_CHECK(condition, detail)                  \
    do {                                               \
        if (!(condition))                              \
            fuzz_fail(#condition, std::string(detail)); \
    } while (0)

// `data` as a C-like literal ("ab\x00\n"), for the messages.
std::string fuzz_show(const std::string& data);
std::string fuzz_show(const bytes& data);

// ---- Base64 -------------------------------------------------------------------

// The system's alphabet ("-" for 63) and the standard one ("/" for 63).
extern const char REF_ALPHABET[65];
extern const char REF_STANDARD_ALPHABET[65];

struct ref_decoded {
    bytes data;
    int flag;  // 1 when the last group held fewer than four values
};

// The decoder's rules: skip everything outside `alphabet` (codes of 128 and
// above included), stop at the first "=", and keep the whole bytes that the
// collected 6-bit values carry, most significant bits first.
ref_decoded ref_b64_decode(const char* alphabet, const std::uint8_t* text, std::size_t length);

// OpenSSL's standard encoding with "/" written as `c63`.
std::string ref_b64_encode(const std::uint8_t* data, std::size_t length, char c63 = '-');

// ---- Triple DES ------------------------------------------------------------------

// OpenSSL's DES-EDE3 in ECB mode, no padding; `length` a multiple of 8.
bytes ossl_tdes_ecb(bool encrypt, const std::uint8_t key[24], const std::uint8_t* data, std::size_t length);

// `data` with zero bytes up to the next multiple of 8 (none when it is one).
bytes ref_zero_fill(bytes data);

// The token text the issuer must give for these fields under `key`.
std::string ref_token_text(const std::uint8_t key[24], const std::string& version, const std::string& user,
                           const std::string& time_text);

// ---- SHA-256, HMAC-SHA-256 and the sealed token ----------------------------------

// OpenSSL's SHA-256 and HMAC-SHA-256.
bytes ossl_sha256(const std::uint8_t* data, std::size_t length);
bytes ossl_hmac_sha256(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data,
                       std::size_t length);

// The 2.0 token by its rule: K2 = HMAC-SHA-256(K, "tarvolin token 2.0") for
// the 24 key bytes K; M = version, NUL, user, NUL, time text, NUL; the text
// is the base64 of M and the first 16 bytes of HMAC-SHA-256(K2, M).
bytes ref_seal_key(const std::uint8_t key[24]);
std::string ref_sealed_text(const std::uint8_t key[24], const std::string& version, const std::string& user,
                            const std::string& time_text);

// Decoded token bytes are read as 2.0 when there are more than 16 and they
// begin with "2.0" and a zero byte.
bool ref_is_sealed(const bytes& decoded);

enum ref_seal { REF_SEAL_OK, REF_SEAL_BROKEN, REF_SEAL_MALFORMED };

// Opens 2.0 token bytes under `key`: broken unless read as 2.0 with the
// seal of M; malformed unless M is "2.0", a user of at most 255 bytes, a
// time written as "%d" of a signed 32-bit number, each ended by one zero
// byte and nothing else. `message` receives M when the seal holds.
ref_seal ref_open_sealed(const std::uint8_t key[24], const bytes& decoded, bytes* message);

// ---- Token fields and numbers ------------------------------------------------------

struct ref_token {
    char version[10];
    char user[256];
    std::int32_t ctime;
};

// The parse of deciphered token bytes: fields split at zero bytes; version,
// user, then the last non-empty field from the third on as the time text.
// A field over its room (9, 255, 15 bytes) gives the all-zero record.
ref_token ref_parse_token(const std::uint8_t* data, std::size_t length);

// Decimal reading: C white space, one sign, digits; 32-bit wrap.
// Where the digits of a decimal reading start: after white space and one
// optional sign, which `negative` receives.
std::size_t ref_decimal_start(const std::string& text, bool* negative);
std::int32_t ref_decimal32(const std::string& text);

// ---- Code page 1252 ------------------------------------------------------------------

// UTF-16 (up to its first zero unit) into code page 1252 with "?" for what
// the code page lacks, a surrogate pair counting as one character. Nothing
// when the bytes and their terminator would exceed `limit`.
std::optional<std::string> ref_cp1252(const std::u16string& wide, std::size_t limit, bool* used_default);

// Fuzz bytes as UTF-16: 0xFF and the two bytes after it give one unit (low
// byte first), any other byte the unit of the same value. A unit with a
// zero byte cannot be written where the input is split at zero bytes.
std::u16string fuzz_wide(const std::string& piece);

// ---- Files --------------------------------------------------------------------------

// A new directory for this process, removed at exit.
std::string fuzz_scratch_dir();
void fuzz_write_file(const std::string& path, const std::string& content);
// Writes beside `path` and renames, for a file that other processes read.
void fuzz_replace_file(const std::string& path, const std::string& content);
std::string fuzz_read_file(const std::string& path);
void fuzz_remove(const std::string& path);  // a file or an empty directory
void fuzz_make_dirs(const std::string& path);

// ---- Logs ---------------------------------------------------------------------------

// A value as a log line must show it: bytes below 32, and 127, as "\xNN".
std::string ref_log_value(const std::string& value);

// The log time stamps ("Www Mmm dd hh:mm:ss yyyy", English names, local
// time) of every second from `from` to `to`.
std::vector<std::string> ref_stamps(std::time_t from, std::time_t to);

// Splits a log into its lines, each of which must be "[stamp] " followed by
// text without a byte below 32 or 127 and end in CR LF, with a stamp from
// `stamps`; gives the lines without stamp and line end. Fails otherwise.
std::vector<std::string> fuzz_log_lines(const std::string& log, const std::vector<std::string>& stamps);

// Fails unless `got` are exactly the lines `want`.
void fuzz_check_lines(const char* what, const std::vector<std::string>& got, const std::vector<std::string>& want);

// ---- Expected bytes -----------------------------------------------------------------

// The responses and log lines are kept once, in tests/fixtures (the folder
// TARVOLIN_FIXTURES_DIR), with {name} placeholders.
typedef std::vector<std::pair<std::string, std::string>> fuzz_values;

// The bytes of the fixture file `name`, read once; fails when it is missing.
const std::string& fuzz_fixture(const char* name);

// `text` with each {name} replaced by its value in `values`, in one pass (a
// value is never searched for placeholders). Fails on a {name} it is not
// given. A brace around anything but a name stays as it is.
std::string fuzz_fill(const std::string& text, const fuzz_values& values);

// The module's log line `name` of module_log_lines.txt, filled, as
// fuzz_log_lines gives it: without its stamp and line end.
std::string fuzz_module_line(const char* name, const fuzz_values& values = {});

// The fixed key of the targets: a key file text and the 24 bytes it holds.
extern const char FUZZ_KEY_TEXT[];
extern const std::uint8_t FUZZ_KEY[24];

// ---- Ed25519 ------------------------------------------------------------------------

// OpenSSL's Ed25519: the public key of a 32-byte seed, the signature of a
// message, and whether a signature verifies (false for a key it does not take).
bytes ossl_ed25519_public_key(const std::uint8_t seed[32]);
bytes ossl_ed25519_sign(const std::uint8_t seed[32], const std::uint8_t* message, std::size_t length);
bool ossl_ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t* message, std::size_t length,
                         const std::uint8_t signature[64]);

// Whether an encoded public key is canonical: y (the low 255 bits) below
// p = 2^255 - 19, and the sign bit clear where x is 0 (y = 1 or y = p - 1).
// OpenSSL verifies under keys that are not; the system refuses them.
bool ref_ed25519_key_canonical(const std::uint8_t public_key[32]);

#endif
