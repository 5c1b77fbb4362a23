// Creation of the shared key file.
#ifndef TARVOLIN_KEYGEN_H
#define TARVOLIN_KEYGEN_H

// Makes a new key of 24 random bytes from the clock-jitter source and puts
// its 32 base64 characters (no line end) into the file `path`, replacing any
// old one in one step, with the console lines of a run. Returns the exit
// status: 0 once the key is on disk and reported; 1 when the file cannot be
// written, in which case an existing file keeps its old key, or when
// standard output cannot be written (before sampling, so that the old key
// stays; after the key is on disk, the new key stays).
int generate_key_file(const char* path);

#endif
