// Key file replacement: how tarvolin_keygen and tarvolin_admin rotate put a
// key on disk. Its POSIX and Windows halves are key_replace_posix.cpp and
// key_replace_win32.cpp, in the key generator's core library, which
// tarvolin_admin links too.
#ifndef TARVOLIN_KEY_REPLACE_H
#define TARVOLIN_KEY_REPLACE_H

#include <cstddef>
#include <cstdint>
#include <string>

// A key file is written in two calls: plat_key_prepare checks, before any
// key exists, everything the write needs; plat_key_commit then puts the
// whole key in place in one step, so that no reader ever finds the file
// empty or short. A directory, a FIFO, a device or a socket is never a key
// file. On POSIX a symbolic link is followed, and a dangling one names the
// file to create.

enum plat_key_plan {
    PLAT_KEY_CREATE = 0,    // no file yet: a new one appears, whole, under the name
    PLAT_KEY_REPLACE = 1,   // a new file is moved over the old one
    PLAT_KEY_IN_PLACE = 2,  // the directory takes no new file: the old one is overwritten
};

// What plat_key_prepare found, and what it holds open until
// plat_key_release.
struct plat_key_target {
    plat_key_plan plan;
    std::string path;          // the file written: the path given, links followed
    std::intptr_t dir;         // POSIX: the file's directory; -1 when not open
    std::intptr_t file;        // POSIX: the existing file, open for writing; -1 when none
    std::intptr_t temp;        // POSIX: an unnamed new file in the directory; -1 when none
    std::string security;      // Windows: the security descriptor the new file gets
};

// Checks that a key can be written to `path`, changing no key: the path
// names a regular file or none, in an existing directory; an existing file
// opens for writing (on Windows, or lets this user replace its DACL); the
// directory takes a new file, or else (the file exists and is writable) the
// file is to be overwritten in place. Temporary files that an
// earlier run left behind in that directory are removed here. Returns false,
// holding nothing, when no key can be written there.
bool plat_key_prepare(const char* path, plat_key_target* target);

// Puts the `length` bytes into the prepared file. A new file is written,
// flushed to the disk and then given the file's name in one step: a file
// that is replaced keeps its permission bits and, where allowed, its owner
// and group (on Windows its access control list); a new file is readable by
// its owner only (on Windows by its owner, SYSTEM and Administrators). When
// the directory does not let the file be replaced but the file is writable,
// the bytes go over the old ones, cut to length. Returns false when the
// bytes may not be on disk; the file then holds its old contents, unless it
// was written in place: then it may hold the new bytes in part (a write cut
// short) or in whole (a failed cut or flush), so a caller that reports what
// the file holds reads it back.
bool plat_key_commit(plat_key_target* target, const void* data, std::size_t length);

// Closes whatever `target` holds open; afterwards it holds nothing.
void plat_key_release(plat_key_target* target);

#endif
