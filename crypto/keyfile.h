// The shared key file: 32 characters of base64 (the system's alphabet) for
// the 24 bytes K1, K2, K3 of the triple-DES key, with no line end.
#ifndef TARVOLIN_KEYFILE_H
#define TARVOLIN_KEYFILE_H

#include "des.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Why a key file gives no key, as the readers decide it.
enum key_file_status {
    KEY_FILE_OK = 0,
    KEY_FILE_CANNOT_OPEN,  // missing, or no right to read it
    KEY_FILE_NOT_REGULAR,  // a directory, a FIFO, a device: never read
    KEY_FILE_EMPTY,        // not one byte could be read
    KEY_FILE_TOO_SHORT,    // fewer than 32 alphabet characters before the first line's end or its first "="
};

// What reading a key file found, without the key itself.
struct key_file_report {
    key_file_status status;
    std::size_t line_length;       // bytes of the first line, up to its first zero byte
    std::size_t decoded;           // bytes its alphabet characters decode to (24 needed)
    std::size_t outside_alphabet;  // characters before the stop that are skipped as not in the alphabet
    bool stopped_at_padding;       // an "=" ended the decoding
};

// Reads the key file at `path` as both readers do and says what it found;
// writes nothing anywhere. The schedule of K1, K2, K3 when the status is
// KEY_FILE_OK, else nothing. `report` may be null.
std::optional<des_key_schedule> load_key_file(const char* path, key_file_report* report);

// Reads the first line of the file at `path` (at most 1023 characters, up to
// and including the first line end) and decodes it. Nothing when the file
// cannot be opened or is not a regular file (a FIFO, a directory, a device),
// after writing "3DES key file [path] does not exist." and a line end to
// standard error; nothing, silently, when it is empty. Never blocks.
std::optional<std::vector<std::uint8_t>> read_key_file(const char* path);

// The three-key schedule of the key file at `path`, read anew on each call.
// Nothing when read_key_file gives nothing or fewer than 24 bytes.
std::optional<des_key_schedule> load_shared_key(const char* path);

#endif
