// Windows files shared in place: LockFileEx on byte ranges, reads and
// writes at an offset, and a file made whole before MoveFileEx puts it in
// place.
#include "shared_file.h"

#include <windows.h>

#include <atomic>

namespace {

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Every share mode is granted: each logon opens the file anew, and its
// locks, not its opens, keep the users apart. Only a file on disk will do.
HANDLE open_regular_rw(const char* path, DWORD disposition, plat_shared_status* status)
{
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        *status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PLAT_SHARED_MISSING
                  : attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                      ? PLAT_SHARED_NOT_REGULAR
                      : PLAT_SHARED_NO_ACCESS;
        return h;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *status = PLAT_SHARED_NOT_REGULAR;
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    *status = PLAT_SHARED_OK;
    return h;
}

// The system's words for `error`, on one line.
std::string system_words(DWORD error)
{
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words.empty() ? "error " + std::to_string(error) : words;
}

std::atomic<unsigned long> made_count{0};

}  // namespace

plat_shared_status plat_shared_open(const char* path, plat_shared_file* file, std::uint64_t* size)
{
    file->handle = -1;
    plat_shared_status status = PLAT_SHARED_NO_ACCESS;
    HANDLE h = open_regular_rw(path, OPEN_EXISTING, &status);
    if (h == INVALID_HANDLE_VALUE)
        return status;
    LARGE_INTEGER bytes;
    if (!GetFileSizeEx(h, &bytes)) {
        CloseHandle(h);
        return PLAT_SHARED_NO_ACCESS;
    }
    file->handle = reinterpret_cast<std::intptr_t>(h);
    *size = static_cast<std::uint64_t>(bytes.QuadPart);
    return PLAT_SHARED_OK;
}

plat_shared_status plat_shared_make(const char* path, const void* head, std::size_t length, std::uint64_t size,
                                    std::string* problem)
{
    const std::string made = std::string(path) + ".new-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(made_count.fetch_add(1));
    plat_shared_status status = PLAT_SHARED_NO_ACCESS;
    HANDLE h = open_regular_rw(made.c_str(), CREATE_NEW, &status);
    if (h == INVALID_HANDLE_VALUE) {
        *problem = "cannot be made in its folder: " + system_words(GetLastError());
        return PLAT_SHARED_NO_ACCESS;
    }
    const bool written = plat_shared_fill(plat_shared_file{reinterpret_cast<std::intptr_t>(h)}, head, length, size) &&
                         FlushFileBuffers(h);
    if (!written)
        *problem = "cannot be made in its folder: " + system_words(GetLastError());
    CloseHandle(h);
    status = PLAT_SHARED_NO_ACCESS;
    // Without MOVEFILE_REPLACE_EXISTING the move puts the whole file in
    // place, or nothing when a file is there already.
    if (written && MoveFileExA(made.c_str(), path, MOVEFILE_WRITE_THROUGH))
        return PLAT_SHARED_OK;
    if (written) {
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            status = PLAT_SHARED_THERE;
        else
            *problem = "cannot be put in place: " + system_words(error);
    }
    DeleteFileA(made.c_str());
    return status;
}

bool plat_shared_transfer(plat_shared_file file, std::uint64_t offset, char* data, std::size_t length, bool write)
{
    const HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED at = at_offset(offset + done);
        const std::size_t left = length - done;
        const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
        DWORD moved = 0;
        const BOOL ok =
            write ? WriteFile(h, data + done, chunk, &moved, &at) : ReadFile(h, data + done, chunk, &moved, &at);
        if (!ok || moved == 0)
            return false;
        done += moved;
    }
    return true;
}

bool plat_shared_lock(plat_shared_file file, std::uint64_t offset, std::uint64_t length, unsigned wait_ms)
{
    HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    const DWORD start = GetTickCount();
    DWORD pause = 0;
    for (;;) {
        OVERLAPPED at = at_offset(offset);
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                       static_cast<DWORD>(length >> 32), &at))
            return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        if (GetTickCount() - start >= static_cast<DWORD>(wait_ms))
            return false;
        Sleep(pause);
        pause = pause == 0 ? 1 : pause < 16 ? pause * 2 : pause;
    }
}

void plat_shared_unlock(plat_shared_file file, std::uint64_t offset, std::uint64_t length)
{
    OVERLAPPED at = at_offset(offset);
    UnlockFileEx(reinterpret_cast<HANDLE>(file.handle), 0, static_cast<DWORD>(length),
                 static_cast<DWORD>(length >> 32), &at);
}

void plat_shared_close(plat_shared_file* file)
{
    if (file->handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
}
