// Files that several processes read and write in place, each part of them
// under a lock of its own: the gateway module's replay store
// (auth_module/replay_store.h). One file for each system: shared_file_posix.cpp
// (fcntl open file description locks on byte ranges), shared_file_win32.cpp
// (LockFileEx on byte ranges).
#ifndef TARVOLIN_SHARED_FILE_H
#define TARVOLIN_SHARED_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct plat_shared_file {
    std::intptr_t handle;  // -1 when not open
};

enum plat_shared_status {
    PLAT_SHARED_OK = 0,
    PLAT_SHARED_MISSING,      // nothing is at the path
    PLAT_SHARED_NOT_REGULAR,  // a directory, a FIFO, a device: never opened
    PLAT_SHARED_NO_ACCESS,    // there, but cannot be opened for reading and writing (no right to, an error)
    PLAT_SHARED_THERE,        // plat_shared_make: something was put at the path first
};

// Opens the regular file at `path` for reading and writing, never making
// it, never blocking; its size into `size`. Not open unless PLAT_SHARED_OK.
plat_shared_status plat_shared_open(const char* path, plat_shared_file* file, std::uint64_t* size);

// Makes the file at `path`: `size` bytes, the `length` bytes of `head` at
// its start and zeros after them (plat_shared_fill), written under a name of its own in the
// same folder (the path, ".new-", the process and a count) and moved to
// `path` only if nothing is there by then, so that no process ever sees it
// in part. PLAT_SHARED_OK when it was put in place, PLAT_SHARED_THERE when
// something else was, PLAT_SHARED_NO_ACCESS when it could not be made (with
// the system's words in `problem`). Readable and writable by its owner and
// group (0660 on POSIX, narrowed by the umask; on Windows what its folder
// passes on).
plat_shared_status plat_shared_make(const char* path, const void* head, std::size_t length, std::uint64_t size,
                                    std::string* problem);

// Writes `size` bytes from the start of the file: the `length` bytes of
// `head`, then zeros. Every byte is written, none left to a hole, so that
// no later write into the file needs the disk to find room.
bool plat_shared_fill(plat_shared_file file, const void* head, std::size_t length, std::uint64_t size);

// Reads (`write` false) or writes exactly `length` bytes at `offset`:
// false when not all of them could be.
bool plat_shared_transfer(plat_shared_file file, std::uint64_t offset, char* data, std::size_t length, bool write);
inline bool plat_shared_read(plat_shared_file file, std::uint64_t offset, void* data, std::size_t length)
{
    return plat_shared_transfer(file, offset, static_cast<char*>(data), length, false);
}
inline bool plat_shared_write(plat_shared_file file, std::uint64_t offset, const void* data, std::size_t length)
{
    return plat_shared_transfer(file, offset, static_cast<char*>(const_cast<void*>(data)), length, true);
}

// An exclusive lock of the `length` bytes at `offset` (0 bytes on POSIX: to
// any end), held by this open of the file: threads of one process, each
// with an open of its own, wait for each other as processes do, and the
// system lets it go when the file is closed, also by a process that dies.
// Tried again after ever longer pauses until `wait_ms` have passed; false
// then, or at once on a file system without such locks.
bool plat_shared_lock(plat_shared_file file, std::uint64_t offset, std::uint64_t length, unsigned wait_ms);
void plat_shared_unlock(plat_shared_file file, std::uint64_t offset, std::uint64_t length);

// Closes the file if open; afterwards it is not open.
void plat_shared_close(plat_shared_file* file);

#endif
