// The keys of the 3.0 token: the signing key file (the 32-byte Ed25519
// private key, on the CGI hosts only) and the public key file (on the
// gateway hosts), each one line of base64 in the system's alphabet with its
// padding; and the previous public key file kept after a rotation, whose
// second line is the rotation time, as the previous key file's is.
#ifndef TARVOLIN_SIGNKEY_H
#define TARVOLIN_SIGNKEY_H

#include "ed25519.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

typedef std::array<std::uint8_t, ED25519_PUBLIC_KEY_SIZE> public_key_bytes;

// The signing key: the private key (RFC 8032's seed) and its public key.
struct signing_key {
    std::uint8_t seed[ED25519_SEED_SIZE];
    public_key_bytes public_key;
};

// Why a signing or public key file gives no key.
enum sign_file_status {
    SIGN_FILE_OK = 0,
    SIGN_FILE_CANNOT_OPEN,       // missing, or no right to read it
    SIGN_FILE_NOT_REGULAR,       // a directory, a FIFO, a device: never read
    SIGN_FILE_EMPTY,             // not one byte could be read
    SIGN_FILE_NOT_A_KEY,         // the first line is not the 44 characters of 32 bytes, "=" included
    SIGN_FILE_BAD_POINT,         // a public key that is no canonical encoding of a curve point, or of small order
    SIGN_FILE_NO_ROTATION_TIME,  // a previous public key file without a well-formed second line
};

// A person's words for `status`.
const char* sign_file_problem(sign_file_status status);

// The path of the file `layout_name` (a name of layout.h) in the folder of
// `key_path`: the public key beside the gateway module's key file.
std::string path_beside(const std::string& key_path, const char* layout_name);

// The text of a key file for `key` (32 bytes): its base64, no line end.
std::string sign_file_text(const std::uint8_t* key);

// The 32 bytes of a key file's first line, already read into `line`, `got`
// bytes as plat_read_first_line counts them (a negative count: the file
// could not be read), into `key`: false, with the reason in `status`,
// unless the line is exactly the text that sign_file_text writes, with one
// line end (LF or CR LF) after it or none (and then nothing but zeros is
// written to `key`). Read in constant time: nothing but the verdict and
// where the line ends depends on the text.
bool sign_file_line_key(const char* line, long got, std::uint8_t* key, sign_file_status* status);

// The 32 bytes of the first line of the key file at `path` into `key`
// (32 bytes), read anew on each call: false, with the reason in `status`,
// unless that line (an optional line end after it) is exactly the base64 of
// 32 bytes. The copies made on the way are wiped.
bool read_key_line(const char* path, std::uint8_t* key, sign_file_status* status);

// The signing key file at `path`, read anew on each call: nothing, with the
// reason in `status` (may be null), unless its first line (an optional line
// end after it) is exactly the base64 of 32 bytes. The copies made on the
// way are wiped; the caller wipes the result (crypto_wipe) when done.
std::optional<signing_key> read_signing_key(const char* path, sign_file_status* status);

// The public key file at `path`, read anew on each call: as the signing key
// file, and a key that ed25519_public_key_valid refuses is refused here.
std::optional<public_key_bytes> read_public_key(const char* path, sign_file_status* status);

// The previous public key file beside `public_key_path`: its path with
// ".previous" added; the first line as a public key file's, the second the
// rotation time (seconds since 1970 UTC, decimal digits).
std::string previous_public_key_path(const std::string& public_key_path);
struct previous_public_key {
    public_key_bytes key;
    std::int32_t rotated_at;
};
std::optional<previous_public_key> read_previous_public_key(const std::string& public_key_path,
                                                            sign_file_status* status);

// The check value of a public key, for comparing hosts: the first 3 bytes
// of SHA-256 of its 32 bytes, in upper-case hex.
std::string public_key_check_value(const public_key_bytes& key);

#endif
