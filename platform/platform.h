// Platform layer: the few things that differ between the Windows build and
// the POSIX build. Everything above this header is one code path, and both
// builds write the same bytes.
#ifndef TARVOLIN_PLATFORM_H
#define TARVOLIN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// ---- Text output ----------------------------------------------------------

// Writes `length` bytes of `text` to a console stream (stdout, stderr) with
// every "\n" becoming the two bytes CR LF. On Windows the stream is left in
// its text mode and the runtime makes the CR LF; on POSIX it is done here.
// Returns false when the stream reports a write error.
bool plat_text_out(std::FILE* stream, const char* text, std::size_t length);
bool plat_text_out(std::FILE* stream, const std::string& text);

// Expands every "\n" of `text` to CR LF, as a text-mode file would hold it.
std::string plat_text_crlf(const std::string& text);

// ---- Append-only files (diagnostic logs) ---------------------------------

// A file opened for appending. Each plat_append_write goes to the end of the
// file as a whole, so lines written by several processes at once never
// overwrite or split each other.
struct plat_append_file {
    std::intptr_t handle;  // -1 when not open
};

// Opens `path` for reading and appending (as "a+" does), creating it when
// absent. Only a regular file is taken: a FIFO, a directory or a device
// counts as a file that cannot be opened, and the open never blocks.
// Returns false (and leaves `file` not open) when it cannot be opened.
bool plat_append_open(const char* path, plat_append_file* file);
// Appends `length` bytes, in one write unless the system takes fewer, in
// which case the rest follows. Returns false on any error.
bool plat_append_write(plat_append_file file, const char* data, std::size_t length);
// Closes the file if open; afterwards it is not open.
void plat_append_close(plat_append_file* file);

// ---- Reading files ---------------------------------------------------------

// Opens `path` for reading as text (as "r" does), but only when it is a
// regular file: a FIFO, a directory or a device gives null, as a missing
// file does, and the open never blocks. The caller closes the stream.
std::FILE* plat_open_regular_text(const char* path);

// Whether the system says that nothing is at `path` (no such file or
// directory). Any other answer, an error included, is not "missing".
bool plat_path_missing(const char* path);

// ---- Key file replacement -------------------------------------------------

enum plat_target_state {
    PLAT_TARGET_MISSING = 0,   // no such file: it would be created
    PLAT_TARGET_WRITABLE = 1,  // exists and could be opened for writing
    PLAT_TARGET_REFUSED = 2,   // exists but cannot be opened for writing
};

// Tells whether `path` could be opened for writing, without changing it.
plat_target_state plat_probe_target(const char* path);

// Creates and removes at once a temporary file in the directory of `path`.
// Returns false when that directory cannot take a new file.
bool plat_directory_accepts(const char* path);

// Puts `length` bytes into the file `path` as one step: they are written to a
// new temporary file in the same directory, flushed to the disk, then moved
// over `path`. A file that is replaced keeps its permission bits (and, where
// allowed, its owner and group); a new file is readable by its owner only.
// On failure `path` is left as it was and the temporary file is removed.
bool plat_replace_file(const char* path, const void* data, std::size_t length);

// ---- Built-in paths and the environment -----------------------------------

// The install directory, with its trailing separator: on Windows
// "c:\Program Files\Marlux\Kelvandrix\"; elsewhere the build setting
// TARVOLIN_INSTALL_DIR. Nothing at run time changes it.
const char* plat_install_dir();

// `install_dir` followed by `relative`, whose "/" separators become the
// platform's own ("SAP/etc/tarvolin.key" gives "...\SAP\etc\tarvolin.key"
// on Windows).
std::string plat_install_path(const std::string& install_dir, const char* relative);

// The gateway module's built-in path to the key file: on Windows the short
// name form "c:\progra~1\Marlux\Kelvan~1\SAP\etc\tarvolin.key";
// elsewhere the key file under the install directory.
const char* plat_module_key_path();

// The process environment: "NAME=value" texts ending with a null pointer.
const char* const* plat_environment();

// ---- Wide strings and exported entry points ---------------------------------

// Converts the zero-terminated UTF-16 `wide` into the ANSI code page (on
// Windows `WideCharToMultiByte` with CP_ACP; elsewhere an equivalent of code
// page 1252 of our own), writing at most `out_size` bytes, terminator
// included. Look-alikes are never substituted (no best-fit mapping): a
// character without an exact mapping becomes "?", and `used_default` (when
// not null) tells whether that happened. Returns the number of bytes
// written, terminator included, or 0 on failure (null `wide`, or a result
// that does not fit).
int plat_wide_to_ansi(const char16_t* wide, char* out, int out_size, bool* used_default);

#if defined(_WIN32)
// Exported entry points: undecorated names, the Windows API convention
// (the called function removes its arguments).
#define PLAT_EXPORT extern "C" __declspec(dllexport)
#define PLAT_STDCALL __stdcall
// Callbacks whose caller removes the arguments.
#define PLAT_CDECL __cdecl
#else
#define PLAT_EXPORT extern "C" __attribute__((visibility("default")))
#define PLAT_STDCALL
#define PLAT_CDECL
#endif

// ---- Processes ---------------------------------------------------------------

// A web server that stops reading the response early must not kill the
// process: writes to a closed pipe then fail instead (POSIX: SIGPIPE is
// ignored; Windows has no such signal).
void plat_ignore_broken_pipe();

// ---- Clocks ---------------------------------------------------------------

// A clock in milliseconds that holds each value for many reads: the
// runtime's `clock()` on Windows. Only equality of two readings matters.
long plat_clock();

// Seconds since 1970-01-01 00:00:00 UTC as a signed 32-bit number (wrapping).
std::int32_t plat_time_now();

// Local time of `t`; false when it cannot be represented.
bool plat_local_time(std::time_t t, std::tm* out);

#endif
