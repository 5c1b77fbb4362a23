// Windows side of the platform layer.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>

bool plat_text_out(std::FILE* stream, const char* text, std::size_t length)
{
    // Console streams stay in text mode: the runtime turns "\n" into CR LF.
    if (length == 0)
        return true;
    return std::fwrite(text, 1, length, stream) == length && std::fflush(stream) == 0;
}

// Only a file on disk will do: a directory does not open without
// FILE_FLAG_BACKUP_SEMANTICS, and a device (NUL, CON, COM1), a pipe or a
// console is closed again. Every share mode is granted, so that a reader
// never stops the key generator from moving a new key file into place.
static HANDLE open_regular(const char* path, DWORD access, DWORD disposition)
{
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool plat_append_open(const char* path, plat_append_file* file)
{
    file->handle = -1;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
    // end of the file in one piece, even with several writers at once; the
    // runtime's own append mode seeks first and can lose lines. Read access
    // is what "a+" asks, and what the file lock below needs.
    HANDLE h = open_regular(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    file->handle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool plat_append_write(plat_append_file file, const char* data, std::size_t length)
{
    if (file.handle == -1)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    // Wine emulates the append as a seek to the end and a write, which two
    // processes can interleave so that one line overwrites another. Writers
    // therefore take turns on a lock byte far past any real end of the file,
    // where it stops no reader.
    OVERLAPPED at{};
    at.Offset = 0xfffffffeu;
    at.OffsetHigh = 0x7fffffffu;
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    bool ok = true;
    while (ok && length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        ok = WriteFile(h, data, chunk, &written, nullptr) && written > 0;
        data += written;
        length -= written;
    }
    if (locked)
        UnlockFileEx(h, 0, 1, 0, &at);
    return ok;
}

std::FILE* plat_open_regular_text(const char* path)
{
    HANDLE h = open_regular(path, GENERIC_READ, OPEN_EXISTING);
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

bool plat_path_missing(const char* path)
{
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void plat_ignore_broken_pipe()
{
}

void plat_append_close(plat_append_file* file)
{
    if (file->handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
}

plat_target_state plat_probe_target(const char* path)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return PLAT_TARGET_WRITABLE;
    }
    const DWORD error = GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? PLAT_TARGET_MISSING
                                                                            : PLAT_TARGET_REFUSED;
}

static std::string directory_of(const char* path)
{
    const std::string p(path);
    const std::size_t sep = p.find_last_of("\\/");
    if (sep == std::string::npos)
        return ".";
    return p.substr(0, sep + 1);
}

// GetTempFileNameA creates the file, so the name is ours alone.
static bool make_temp_beside(const char* path, char (&name)[MAX_PATH])
{
    return GetTempFileNameA(directory_of(path).c_str(), "tvk", 0, name) != 0;
}

bool plat_directory_accepts(const char* path)
{
    char name[MAX_PATH];
    if (!make_temp_beside(path, name))
        return false;
    DeleteFileA(name);
    return true;
}

bool plat_replace_file(const char* path, const void* data, std::size_t length)
{
    char temp[MAX_PATH];
    if (!make_temp_beside(path, temp))
        return false;
    HANDLE h = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = h != INVALID_HANDLE_VALUE;
    if (ok) {
        DWORD written = 0;
        ok = WriteFile(h, data, static_cast<DWORD>(length), &written, nullptr) && written == length;
        ok = FlushFileBuffers(h) && ok;
        ok = CloseHandle(h) && ok;
    }
    // A reader that holds the old file open blocks the move for a moment.
    for (int attempt = 0; ok; ++attempt) {
        if (MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
            attempt == 50)
            ok = false;
        else
            Sleep(20);
    }
    DeleteFileA(temp);
    return false;
}

const char* plat_install_dir()
{
    return "c:\\Program Files\\Marlux\\Kelvandrix\\";
}

const char* plat_module_key_path()
{
    return "c:\\progra~1\\Marlux\\Kelvan~1\\SAP\\etc\\tarvolin.key";
}

const char* const* plat_environment()
{
    return _environ;
}

int plat_wide_to_ansi(const char16_t* wide, char* out, int out_size, bool* used_default)
{
    if (used_default)
        *used_default = false;
    if (!wide)
        return 0;
    // Without WC_NO_BEST_FIT_CHARS, look-alikes map to other letters (U+0100
    // to "A", fullwidth letters to ASCII), so one name could pass for another.
    BOOL defaulted = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<const wchar_t*>(wide), -1, out,
                                      out_size, nullptr, &defaulted);
    if (used_default)
        *used_default = defaulted != FALSE;
    return n;
}

long plat_clock()
{
    return static_cast<long>(std::clock());
}

std::int32_t plat_time_now()
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::time(nullptr)));
}

bool plat_local_time(std::time_t t, std::tm* out)
{
    // The runtime's localtime keeps its result per thread.
    const std::tm* tm = std::localtime(&t);
    if (!tm)
        return false;
    *out = *tm;
    return true;
}
