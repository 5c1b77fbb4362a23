// The shared key file: 32 characters of base64 (the system's alphabet) for
// the 24 bytes K1, K2, K3 of the triple-DES key, with no line end.
#ifndef TARVOLIN_KEYFILE_H
#define TARVOLIN_KEYFILE_H

#include "des.h"

#include <cstdint>
#include <optional>
#include <vector>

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
