// Platform layer: the few things that differ between the Windows build and
// the POSIX build. Everything above this header is one code path, and both
// builds write the same bytes.
//
// What the platform/ folder holds, each file named for its service and, where
// the two systems differ, for its system (_posix, _win32):
// - platform.h: what every program needs of the system, each service in a
//   _posix and a _win32 half: console output and input (console_), the
//   append-only log file and regular-file reads (files_), the built-in
//   paths (install_paths_), signals and the environment (process_), clocks
//   (clock_) and wide strings in the ANSI code page (wide_to_ansi_); and the
//   parts that are the same on both: the time source that a test may set
//   (time_source.cpp), CR LF text (text_crlf.cpp) and the bound of a wide
//   text (wide_to_ansi.cpp);
// - layout.h: the install layout, the names of every installed file;
// - central_log.h: the central log (syslog, the event log).
// The diagnostic log of the CGI and the gateway module (log/diag_log.h) is
// one code path for both builds over the append-only file of files_, and is
// built into the same library.
// A feature that only one program needs lives with that program, its
// _posix and _win32 halves too: key file replacement in keygen/
// (key_replace.h: tarvolin_keygen and tarvolin_admin rotate); who may read
// a file and the system's random source in admin/ (who_may_read.h,
// os_random.h: tarvolin_admin).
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

// From this call on, plat_text_out writes to stdout and stderr with the
// platform's own line end: "\n" stays "\n" on POSIX (on Windows it is CR LF
// either way). For the administration tool, whose console is a person's;
// the deliverables never call it and write CR LF everywhere.
void plat_console_native_line_ends();

// Standard input read as bytes from here on: on Windows no CR LF becomes
// "\n" and a Ctrl-Z does not end it (a log piped in, read as a file is).
void plat_stdin_binary();

// Reads what `stream` has now, up to `size` bytes, as one read of its file
// descriptor (not through the stream's buffer, which the caller leaves
// unused): from a pipe, what has been written so far. Returns the count,
// 0 at the end, -1 on an error.
long plat_read_some(std::FILE* stream, char* data, std::size_t size);

// ---- Append-only files (diagnostic logs) ---------------------------------

// A file opened for appending, by any number of threads and processes at
// once, each with an open of its own.
//
// Each plat_append_write is in the file whole or not at all: its bytes go to
// the end of the file in one piece, never split by another writer's, and an
// append that the disk cannot take whole (full disk, file size limit) leaves
// the file as it found it, so that no line is ever torn and nothing that
// another writer wrote is ever taken away. For this the writers take turns
// on an exclusive lock that every writer of the log takes around its append
// and its repair: on POSIX an open file description lock (F_OFD_SETLK) over
// the whole file, which keeps threads of one process apart as well as
// processes; on Windows LockFileEx on the byte at offset 0x7ffffffffffffffe,
// far past any real end of the file, where it stops no reader. A writer that
// cannot have its turn within PLAT_APPEND_WAIT_MS (another writer stopped
// while holding it), or at all (a file system without such locks), gives up
// and writes nothing, so that a stuck writer never stops the others for
// long.
struct plat_append_file {
    std::intptr_t handle;  // -1 when not open
};

enum { PLAT_APPEND_WAIT_MS = 2000 };

// Opens `path` for reading and appending (as "a+" does), creating it when
// absent: a new log holds user names, so it is readable and writable by its
// owner and readable by its group only (0640 on POSIX, narrowed further by
// the umask; on Windows the access its folder passes on). Only a regular
// file is taken: a FIFO, a directory or a device counts as a file that
// cannot be opened, and the open never blocks. Returns false (and leaves
// `file` not open) when it cannot be opened.
bool plat_append_open(const char* path, plat_append_file* file);
// Appends `length` bytes as described above. Under a file size limit
// (POSIX RLIMIT_FSIZE) an append that would pass it is not written at all,
// so that no SIGXFSZ is raised and the caller's signal dispositions can stay
// as they are. Returns true when all the bytes are in the file, false when
// none is.
bool plat_append_write(plat_append_file file, const char* data, std::size_t length);
// Closes the file if open; afterwards it is not open.
void plat_append_close(plat_append_file* file);

// ---- Reading files ---------------------------------------------------------

// Opens `path` for reading as text (as "r" does), but only when it is a
// regular file: a FIFO, a directory or a device gives null, as a missing
// file does, and the open never blocks. The caller closes the stream.
std::FILE* plat_open_regular_text(const char* path);
// The same, read as bytes: no line end translation, and a Ctrl-Z does not
// end the file on Windows.
std::FILE* plat_open_regular_binary(const char* path);

// Reads the first line of the file `path` as reading it as text (as "r"
// does) gives it: at most `size` - 1 bytes, up to and including the first
// line end, followed by a zero byte in `line`. Only a regular file is read,
// as for plat_open_regular_text. Returns PLAT_CANNOT_OPEN when the file
// cannot be opened (missing, no access), PLAT_NOT_REGULAR when it is not a
// regular file, 0 when not one byte could be read (an empty file), else a
// positive count of the bytes read. On POSIX it takes one open, one status,
// one read and one close. No copy of what was read is left anywhere but in
// `line`, which the caller wipes when it holds a key.
enum { PLAT_CANNOT_OPEN = -1, PLAT_NOT_REGULAR = -2 };
long plat_read_first_line(const char* path, char* line, std::size_t size);

// What the system says is at `path` itself, a symbolic link not followed:
// something (a dangling link too); nothing, neither a file nor a link (POSIX
// ENOENT; Windows: file or path not found); or that it cannot tell, because
// a folder on the way may not be searched by this process (POSIX EACCES;
// Windows lets every account pass through folders, and reports any refusal
// as another error); or another error.
enum plat_path_state { PLAT_PATH_PRESENT, PLAT_PATH_MISSING, PLAT_PATH_FOLDER_CLOSED, PLAT_PATH_ERROR };
plat_path_state plat_path_lookup(const char* path);

// Whether the system says that nothing is at `path` (plat_path_lookup's
// PLAT_PATH_MISSING). Any other answer, an error included, is not "missing".
inline bool plat_path_missing(const char* path)
{
    return plat_path_lookup(path) == PLAT_PATH_MISSING;
}

// ---- Built-in paths and the environment -----------------------------------

// The install directory, with its trailing separator: on Windows
// LAYOUT_WINDOWS_INSTALL_DIR (layout.h); elsewhere the build setting
// TARVOLIN_INSTALL_DIR. Nothing at run time changes it.
const char* plat_install_dir();

// `install_dir` followed by `relative`, whose "/" separators become the
// platform's own ("SAP/etc/tarvolin.key" gives "...\SAP\etc\tarvolin.key"
// on Windows). The relative names are layout.h's.
std::string plat_install_path(const std::string& install_dir, const char* relative);

// The gateway module's built-in path to the key file: on Windows
// LAYOUT_WINDOWS_MODULE_KEY_PATH, the short name form; elsewhere
// LAYOUT_KEY_FILE under the install directory.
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
// that does not fit). Every terminated text whose bytes fit converts, however
// many units it has; no more than plat_wide_search_bound(out_size) units of
// `wide` are ever read: a text whose terminator is not among them is too
// long, and fails.
int plat_wide_to_ansi(const char16_t* wide, char* out, int out_size, bool* used_default);

// The most units that a text converting into `out_size` bytes (terminator
// included) can take: two units a byte (a surrogate pair becomes one "?"),
// one for the terminator.
int plat_wide_search_bound(int out_size);

// The number of units before the terminator of `wide`, reading at most
// `bound` units; -1 when none of them is the terminator.
int plat_wide_length_within(const char16_t* wide, int bound);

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

// A program that writes files of its own (the CGI) must not be killed when a
// write meets the file size limit: the write fails instead (POSIX: SIGXFSZ
// is ignored; Windows has no such signal). Never called by the module, which
// leaves its host's signal dispositions alone.
void plat_ignore_file_size_signal();

// ---- Clocks ---------------------------------------------------------------

// A clock in milliseconds that holds each value for many reads: the
// runtime's `clock()` on Windows. Only equality of two readings matters.
long plat_clock();

// Seconds since 1970-01-01 00:00:00 UTC, in 64 bits on every build (the
// 32-bit Windows runtime's own time() ends in January 2038). Everything
// reads the time here, or through plat_time_now.
std::int64_t plat_time_seconds();

// The same as a signed 32-bit number (wrapping): the time a token carries
// and the module compares, the same on every build.
std::int32_t plat_time_now();

// The system's own clock, which plat_time_seconds reads unless a test set
// the time.
std::int64_t plat_system_time();

// For tests only: plat_time_seconds (and so plat_time_now and the log's
// time stamps) gives `*seconds` from now on; null gives the system's clock
// back. No deliverable calls it.
void plat_set_time_for_test(const std::int64_t* seconds);

// Local time of `t` (seconds since 1970, 64 bits); false when it cannot be
// represented.
bool plat_local_time(std::int64_t t, std::tm* out);

#endif
