// Creation of the shared key file.
#ifndef TARVOLIN_KEYGEN_H
#define TARVOLIN_KEYGEN_H

#include <string>

// A new key: KEY_FILE_KEY_BYTES random bytes from the clock-jitter source,
// as the key file's 32 base64 characters (no line end). Both tools that
// make keys, tarvolin_keygen and tarvolin_admin rotate, make them here.
std::string keygen_new_key_text();

// Puts a new key (keygen_new_key_text) into the file `path`, replacing any
// old one in one step, with the console lines of a run. Returns the exit
// status: 0 once the key is on disk and reported; 1 when the file cannot be
// written, in which case an existing file keeps its old key, or when
// standard output cannot be written (before sampling, so that the old key
// stays; after the key is on disk, the new key stays).
int generate_key_file(const char* path);

#endif
