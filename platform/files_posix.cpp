// POSIX append-only files and reads of regular files.
#include "platform.h"
#include "shared_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Only a regular file will do: the fstat of what was opened decides.
// O_NONBLOCK keeps a FIFO from hanging the open; it changes nothing for a
// regular file. `size` (when not null) receives the file's size; `mode` is
// that of a file that O_CREAT makes.
static int open_regular(const char* path, int flags, off_t* size = nullptr, bool* not_regular = nullptr,
                        mode_t mode = 0)
{
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0 && errno == EISDIR) {
        // A directory refuses write access before it could be looked at.
        if (not_regular)
            *not_regular = true;
        return -1;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_regular)
            *not_regular = true;
        ::close(fd);
        return -1;
    }
    if (size)
        *size = st.st_size;
    return fd;
}

bool plat_append_open(const char* path, plat_append_file* file)
{
    file->handle = -1;
    // Read and append access, as "a+" asks: a file that grants only writing
    // is not taken. A new log holds user names, so it is not for everyone.
    const int fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT, nullptr, nullptr, 0640);
    if (fd < 0)
        return false;
    file->handle = fd;
    return true;
}

namespace {

// The writers' turn on the log: an open file description lock over the
// whole file (shared_file.h), held by this open of the file, not by the
// process, so the threads of one process (each with its own open) wait for
// each other as processes do; the system lets it go when the file is
// closed, also by a process that dies. Tried again after ever longer pauses
// until PLAT_APPEND_WAIT_MS have passed.
bool take_append_turn(int fd)
{
    return plat_shared_lock(plat_shared_file{fd}, 0, 0, PLAT_APPEND_WAIT_MS);
}

void end_append_turn(int fd)
{
    plat_shared_unlock(plat_shared_file{fd}, 0, 0);
}

// Whether `length` more bytes at the end of the file stay within the file
// size limit. A write past it would raise SIGXFSZ, which ends the process
// unless it is ignored, and the module may not change its host's signals.
bool within_file_size_limit(int fd, std::size_t length)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0)
        return false;
    const rlim_t size = static_cast<rlim_t>(st.st_size);
    return size <= limit.rlim_cur && length <= limit.rlim_cur - size;
}

}  // namespace

bool plat_append_write(plat_append_file file, const char* data, std::size_t length)
{
    if (file.handle < 0)
        return false;
    if (length == 0)
        return true;
    const int fd = static_cast<int>(file.handle);
    if (!take_append_turn(fd))
        return false;
    if (!within_file_size_limit(fd, length)) {
        end_append_turn(fd);
        return false;
    }
    // While this writer has its turn, nobody else appends: the rest of a
    // write that the system cut short follows on at once, and the bytes of
    // an append that cannot be finished are the file's last ones, to be cut
    // off again without touching anything before them. (The descriptor's
    // offset stands at the end of those bytes; a file that has grown past
    // it has a writer outside the turns, whose lines stay.)
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == length;
    struct stat st;
    if (!written && done > 0 && ::fstat(fd, &st) == 0 && ::lseek(fd, 0, SEEK_CUR) == st.st_size &&
        st.st_size >= static_cast<off_t>(done))
        while (::ftruncate(fd, st.st_size - static_cast<off_t>(done)) != 0 && errno == EINTR) {
        }
    end_append_turn(fd);
    return written;
}

std::FILE* plat_open_regular_text(const char* path)
{
    const int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, "r");
    if (!stream)
        ::close(fd);
    return stream;
}

std::FILE* plat_open_regular_binary(const char* path)
{
    return plat_open_regular_text(path);
}

plat_path_state plat_path_lookup(const char* path)
{
    // The link itself, not what it names: a dangling link, or one into a
    // folder this process may not search, is something, not nothing.
    struct stat st;
    if (::lstat(path, &st) == 0)
        return PLAT_PATH_PRESENT;
    if (errno == ENOENT)
        return PLAT_PATH_MISSING;
    return errno == EACCES ? PLAT_PATH_FOLDER_CLOSED : PLAT_PATH_ERROR;
}

long plat_read_first_line(const char* path, char* line, std::size_t size)
{
    off_t file_size = 0;
    bool not_regular = false;
    const int fd = open_regular(path, O_RDONLY, &file_size, &not_regular);
    if (fd < 0)
        return not_regular ? PLAT_NOT_REGULAR : PLAT_CANNOT_OPEN;
    // The size tells when the read is done, so no read is spent on the end
    // of the file; a file that grows meanwhile is read as far as it was.
    std::size_t want = size - 1;
    if (file_size >= 0 && static_cast<std::uint64_t>(file_size) < want)
        want = static_cast<std::size_t>(file_size);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, line + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const void* end = std::memchr(line + got, '\n', static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        if (end) {
            got = static_cast<std::size_t>(static_cast<const char*>(end) - line) + 1;
            break;
        }
    }
    ::close(fd);
    line[got] = '\0';
    return static_cast<long>(got);
}

void plat_append_close(plat_append_file* file)
{
    if (file->handle >= 0)
        ::close(static_cast<int>(file->handle));
    file->handle = -1;
}
