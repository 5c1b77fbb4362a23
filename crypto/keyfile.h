// The shared key file: 32 characters of base64 (the system's alphabet) for
// the 24 bytes K1, K2, K3 of the triple-DES key, with no line end.
#ifndef TARVOLIN_KEYFILE_H
#define TARVOLIN_KEYFILE_H

#include "des.h"
#include "sha256.h"
#include "token.h"
#include "wipe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum { KEY_FILE_KEY_BYTES = 24 };  // K1, K2, K3

// The shared key as the token formats use it: the triple-DES schedule of
// K1, K2, K3 (version 1.0) and the 24 bytes themselves, from which a 2.0
// token's seal key is derived (shared_key_seal). Whoever holds one wipes
// it when done (wipe_at_exit), and a seal key made from it too.
struct shared_key {
    des_key_schedule schedule;
    std::array<std::uint8_t, KEY_FILE_KEY_BYTES> bytes;
};

// The seal key of 2.0 tokens under `key`: token_seal_key of its bytes.
// Worked out only where a 2.0 token is issued or opened, so that 1.0 pays
// nothing for it.
sha256_digest shared_key_seal(const shared_key& key);

// The seal key of `key` with the HMAC's states after its key block, into
// `states` (which the caller wipes). The last two keys asked for are kept
// with them, so that while the key file's bytes stay the same (the key and
// its previous key of a rotation) no call derives them again; any other key
// replaces the one asked for least recently, and both are wiped when
// replaced and when the program or library ends. Safe in any number of
// threads at once; key bytes are compared in constant time.
void shared_key_seal_states(const shared_key& key, seal_key_states* states);

// Why a key file gives no key, as read_key_file and load_previous_key decide it.
enum key_file_status {
    KEY_FILE_OK = 0,
    KEY_FILE_CANNOT_OPEN,  // missing, or no right to read it
    KEY_FILE_NOT_REGULAR,  // a directory, a FIFO, a device: never read
    KEY_FILE_EMPTY,        // not one byte could be read
    KEY_FILE_TOO_SHORT,    // fewer than 32 alphabet characters before the first line's end or its first "="
    KEY_FILE_NO_ROTATION_TIME,  // a previous key file without a well-formed second line
};

// What reading a key file found, without the key itself.
struct key_file_report {
    key_file_status status;
    std::size_t line_length;       // bytes of the first line, up to its first zero byte
    std::size_t decoded;           // bytes its alphabet characters decode to (24 needed)
    std::size_t outside_alphabet;  // characters before the stop that are skipped as not in the alphabet
    bool stopped_at_padding;       // an "=" ended the decoding
};

// Reads the key file at `path`, anew on each call and silently, and says in
// `report` (which may be null) what it found: the first line of a regular
// file (at most 1023 characters, up to and including the first line end),
// decoded. The decoded bytes when there was a line to decode (the status
// KEY_FILE_OK, or KEY_FILE_TOO_SHORT with fewer than KEY_FILE_KEY_BYTES of
// them); else nothing. Never blocks: a FIFO, a directory or a device is
// never read.
std::optional<std::vector<std::uint8_t>> read_key_file(const char* path, key_file_report* report);

// The key file rules for the first line of either key file, already read
// into `line` (zero-terminated), `got` bytes as plat_read_first_line counts
// them (a negative count: the file could not be read): read_key_file's
// result and report for it. The line is read in constant time: what steers
// the reading is where its zero byte, "=" and characters outside the
// alphabet stand, never a character's value.
std::optional<std::vector<std::uint8_t>> key_file_line_bytes(const char* line, long got, key_file_report* report);

// The key of the key file at `path`: K1, K2, K3 from the first
// KEY_FILE_KEY_BYTES bytes that read_key_file gives, when its status is
// KEY_FILE_OK; else nothing. `report` may be null.
// What a key is loaded for: KEY_FOR_SEALED leaves out the triple-DES
// schedule, which only 1.0 tokens use (its count is 0, so that des_crypt
// refuses it), for a check of a 2.0 token.
enum key_use { KEY_FOR_ANY, KEY_FOR_SEALED };
std::optional<shared_key> load_shared_key(const char* path, key_file_report* report, key_use use = KEY_FOR_ANY);

// What the programs that use the key (the CGI, the gateway module) say of a
// key file that is not there: when `report` says that the file at `path`
// could not be opened or is not a regular file, "3DES key file [path] does
// not exist." and a line end on standard error; else nothing.
void key_file_note_missing(const char* path, const key_file_report& report);

// ---- The previous key, kept for a while after a rotation ----

// The previous key file beside the key file: `key_path` with ".previous"
// added. Its first line is read exactly as a key file's; its second line is
// the time of the rotation, in seconds since 1970 UTC, as decimal digits. The
// time travels inside the file, so that a copy to another host keeps it.
std::string previous_key_path(const char* key_path);

// The previous key file's text for `key_text` (32 characters) rotated at
// `rotated_at`: the key, a line end, the time, a line end.
std::string previous_key_text(const std::string& key_text, std::int32_t rotated_at);

struct previous_key {
    shared_key key;
    std::int32_t rotated_at;  // when the key was replaced
};

// A previous file as read, before its first line is taken for a key: the
// status KEY_FILE_CANNOT_OPEN when nothing is at `path`, KEY_FILE_NOT_REGULAR
// when it is no regular file or cannot be opened, else KEY_FILE_OK with the
// first line (at most 1023 characters, its line end included, zero bytes
// and all) and the rotation time when the second line is one. The previous
// key file and the previous public key file are read by it alike; a caller
// that reads a key's text from it wipes the first line (wipe_object), and
// no other copy of the file's bytes is left behind.
struct previous_file {
    key_file_status status;
    std::string first_line;
    std::optional<std::int32_t> rotated_at;
};
previous_file read_previous_file(const std::string& path);

// The previous key beside the key file `key_path`, read anew on each call and
// silently: nothing when there is no such file (the report's status is then
// KEY_FILE_CANNOT_OPEN), when it is not a regular file, when its first line
// gives no key, or when its second line is not a rotation time. `report`
// may be null.
// `use` as for load_shared_key.
std::optional<previous_key> load_previous_key(const char* key_path, key_file_report* report,
                                              key_use use = KEY_FOR_ANY);

#endif
