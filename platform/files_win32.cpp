// Windows append-only files and reads of regular files.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>

// Only a file on disk will do: a directory does not open without
// FILE_FLAG_BACKUP_SEMANTICS, and a device (NUL, CON, COM1), a pipe or a
// console is closed again. Every share mode is granted, so that a reader
// never stops the key generator from moving a new key file into place.
static HANDLE open_regular(const char* path, DWORD access, DWORD disposition, bool* not_regular = nullptr)
{
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD attributes = GetFileAttributesA(path);
        if (not_regular && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            *not_regular = true;
        return h;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        if (not_regular)
            *not_regular = true;
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool plat_append_open(const char* path, plat_append_file* file)
{
    file->handle = -1;
    // Read and write access, as "a+" asks: writing the data, not only
    // appending it, is what lets an append that the disk cut short be cut
    // off again.
    HANDLE h = open_regular(path, GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    file->handle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

namespace {

// The byte that writers lock for their turn: far past any real end of the
// file, where it stops no reader.
OVERLAPPED append_turn_byte()
{
    OVERLAPPED at{};
    at.Offset = 0xfffffffeu;
    at.OffsetHigh = 0x7fffffffu;
    return at;
}

// The writers' turn on the log. Locks are held by the open file, so the
// threads of one process (each with its own open) wait for each other as
// processes do, and the system lets a lock go when its file is closed.
// Tried again after ever longer pauses until PLAT_APPEND_WAIT_MS have
// passed.
bool take_append_turn(HANDLE h)
{
    const DWORD start = GetTickCount();
    DWORD pause = 0;
    for (;;) {
        OVERLAPPED at = append_turn_byte();
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        if (GetTickCount() - start >= static_cast<DWORD>(PLAT_APPEND_WAIT_MS))
            return false;
        Sleep(pause);
        pause = pause == 0 ? 1 : pause < 16 ? pause * 2 : pause;
    }
}

}  // namespace

bool plat_append_write(plat_append_file file, const char* data, std::size_t length)
{
    if (file.handle == -1)
        return false;
    if (length == 0)
        return true;
    HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    // Wine emulates an append as a seek to the end and a write, which two
    // processes can interleave, and a full disk can take part of a write;
    // writers therefore take turns. While this writer has its turn, nobody
    // else writes: the file's size now is where these bytes go, and whatever
    // it grows by until the turn ends is theirs, to be cut off again when
    // they cannot all be written.
    if (!take_append_turn(h))
        return false;
    LARGE_INTEGER start;
    bool written = false;
    if (GetFileSizeEx(h, &start)) {
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < length) {
            const unsigned long long at_byte = static_cast<unsigned long long>(start.QuadPart) + done;
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(at_byte);
            at.OffsetHigh = static_cast<DWORD>(at_byte >> 32);
            const std::size_t left = length - done;
            const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
            DWORD wrote = 0;
            ok = WriteFile(h, data + done, chunk, &wrote, &at) && wrote > 0;
            done += wrote;
        }
        written = done == length;
        LARGE_INTEGER now;
        if (!written && GetFileSizeEx(h, &now) && now.QuadPart > start.QuadPart &&
            SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
            SetEndOfFile(h);
    }
    OVERLAPPED at = append_turn_byte();
    UnlockFileEx(h, 0, 1, 0, &at);
    return written;
}

// The runtime's text stream over a regular file.
static std::FILE* open_regular_text(const char* path, bool* not_regular)
{
    HANDLE h = open_regular(path, GENERIC_READ, OPEN_EXISTING, not_regular);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    // The runtime's own text mode, as fopen "r" gives it.
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_TEXT);
    if (fd == -1) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "r");
    if (!stream)
        _close(fd);
    return stream;
}

std::FILE* plat_open_regular_text(const char* path)
{
    return open_regular_text(path, nullptr);
}

std::FILE* plat_open_regular_binary(const char* path)
{
    std::FILE* stream = open_regular_text(path, nullptr);
    if (stream)
        _setmode(_fileno(stream), _O_BINARY);
    return stream;
}

namespace {

bool not_found(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

plat_path_state plat_path_lookup(const char* path)
{
    // GetFileAttributes reports a symbolic link itself, not what it names.
    // Every account may pass through a folder it may not list ("bypass
    // traverse checking"), so a refusal here is no closed folder on the
    // way: it is a file that cannot be looked at, an error like any other.
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return PLAT_PATH_PRESENT;
    if (!not_found(GetLastError()))
        return PLAT_PATH_ERROR;
    // Where links are followed all the same (wine, over a POSIX file
    // system), a dangling one is "not found" too; the folder's own entries
    // still hold it. Nothing is there only when they say so as well.
    WIN32_FIND_DATAA entry;
    const HANDLE found = FindFirstFileA(path, &entry);
    if (found != INVALID_HANDLE_VALUE) {
        FindClose(found);
        return PLAT_PATH_ERROR;
    }
    return not_found(GetLastError()) ? PLAT_PATH_MISSING : PLAT_PATH_ERROR;
}

long plat_read_first_line(const char* path, char* line, std::size_t size)
{
    // The runtime's text mode decides what a line is (CR LF read as LF, a
    // Ctrl-Z ends the file), as for every text file the deliverables read.
    bool not_regular = false;
    std::FILE* file = open_regular_text(path, &not_regular);
    if (!file)
        return not_regular ? PLAT_NOT_REGULAR : PLAT_CANNOT_OPEN;
    // Through a buffer of ours, cleared once the stream is closed: the
    // runtime's own would be freed with the line (a key's text) still in it.
    char buffer[1024];
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    std::memset(line, 0, size);
    const bool got = std::fgets(line, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    SecureZeroMemory(buffer, sizeof buffer);
    if (!got)
        return 0;
    // fgets tells no count: the line runs to its line end, else to its last
    // nonzero byte (the buffer was zero before), and holds at least one byte.
    const char* end = static_cast<const char*>(std::memchr(line, '\n', size - 1));
    if (end)
        return static_cast<long>(end - line + 1);
    long count = static_cast<long>(size) - 1;
    while (count > 1 && line[count - 1] == '\0')
        --count;
    return count;
}

void plat_append_close(plat_append_file* file)
{
    if (file->handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
}
