// Windows side of the platform layer.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

bool plat_text_out(std::FILE* stream, const char* text, std::size_t length)
{
    // Console streams stay in text mode: the runtime turns "\n" into CR LF.
    if (length == 0)
        return true;
    return std::fwrite(text, 1, length, stream) == length && std::fflush(stream) == 0;
}

void plat_console_native_line_ends()
{
    // Text mode already gives the platform's own line end, CR LF.
}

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

plat_path_state plat_path_lookup(const char* path)
{
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return PLAT_PATH_PRESENT;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return PLAT_PATH_MISSING;
    return error == ERROR_ACCESS_DENIED ? PLAT_PATH_FOLDER_CLOSED : PLAT_PATH_ERROR;
}

long plat_read_first_line(const char* path, char* line, std::size_t size)
{
    // The runtime's text mode decides what a line is (CR LF read as LF, a
    // Ctrl-Z ends the file), as for every text file the deliverables read.
    bool not_regular = false;
    std::FILE* file = open_regular_text(path, &not_regular);
    if (!file)
        return not_regular ? PLAT_NOT_REGULAR : PLAT_CANNOT_OPEN;
    std::memset(line, 0, size);
    const bool got = std::fgets(line, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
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

void plat_ignore_broken_pipe()
{
}

void plat_append_close(plat_append_file* file)
{
    if (file->handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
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
