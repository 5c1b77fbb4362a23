// POSIX files shared in place: open file description locks (F_OFD_SETLK)
// on byte ranges, pread and pwrite, and a file made whole before link(2)
// puts it in place.
#include "shared_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

bool set_range_lock(int fd, short type, std::uint64_t offset, std::uint64_t length)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Opens with the flags that keep a FIFO from hanging the open and the
// descriptor from passing to a child; only a regular file is kept.
int open_regular_rw(const char* path, int flags, mode_t mode, plat_shared_status* status, off_t* size)
{
    const int fd = ::open(path, flags | O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        // Nothing there: no file, or a file where a folder on the way should be.
        *status = errno == ENOENT || errno == ENOTDIR ? PLAT_SHARED_MISSING
                  : errno == EISDIR                   ? PLAT_SHARED_NOT_REGULAR
                                                      : PLAT_SHARED_NO_ACCESS;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *status = PLAT_SHARED_NOT_REGULAR;
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    *status = PLAT_SHARED_OK;
    return fd;
}

std::atomic<unsigned long> made_count{0};

}  // namespace

plat_shared_status plat_shared_open(const char* path, plat_shared_file* file, std::uint64_t* size)
{
    file->handle = -1;
    plat_shared_status status = PLAT_SHARED_NO_ACCESS;
    off_t bytes = 0;
    const int fd = open_regular_rw(path, 0, 0, &status, &bytes);
    if (fd < 0)
        return status;
    file->handle = fd;
    *size = static_cast<std::uint64_t>(bytes);
    return PLAT_SHARED_OK;
}

plat_shared_status plat_shared_make(const char* path, const void* head, std::size_t length, std::uint64_t size,
                                    std::string* problem)
{
    const std::string made = std::string(path) + ".new-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                             std::to_string(made_count.fetch_add(1));
    plat_shared_status status = PLAT_SHARED_NO_ACCESS;
    off_t ignored = 0;
    const int fd = open_regular_rw(made.c_str(), O_CREAT | O_EXCL, 0660, &status, &ignored);
    if (fd < 0) {
        *problem = std::string("cannot be made in its folder: ") + std::strerror(errno);
        return PLAT_SHARED_NO_ACCESS;
    }
    const bool written = plat_shared_fill(plat_shared_file{fd}, head, length, size) && ::fsync(fd) == 0;
    if (!written)
        *problem = std::string("cannot be made in its folder: ") + std::strerror(errno);
    ::close(fd);
    status = PLAT_SHARED_NO_ACCESS;
    if (written) {
        // link(2) puts the whole file in place, or nothing when a file is
        // there already; the name of its own goes either way.
        if (::link(made.c_str(), path) == 0)
            status = PLAT_SHARED_OK;
        else if (errno == EEXIST)
            status = PLAT_SHARED_THERE;
        else
            *problem = std::string("cannot be put in place: ") + std::strerror(errno);
    }
    ::unlink(made.c_str());
    return status;
}

bool plat_shared_transfer(plat_shared_file file, std::uint64_t offset, char* data, std::size_t length, bool write)
{
    const int fd = static_cast<int>(file.handle);
    std::size_t done = 0;
    while (done < length) {
        const off_t at = static_cast<off_t>(offset + done);
        const ssize_t n =
            write ? ::pwrite(fd, data + done, length - done, at) : ::pread(fd, data + done, length - done, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool plat_shared_lock(plat_shared_file file, std::uint64_t offset, std::uint64_t length, unsigned wait_ms)
{
    const int fd = static_cast<int>(file.handle);
    struct timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 20000;
    for (;;) {
        if (set_range_lock(fd, F_WRLCK, offset, length))
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= static_cast<long long>(wait_ms))
            return false;
        const struct timespec pause = {0, pause_ns};
        ::nanosleep(&pause, nullptr);
        if (pause_ns < 2000000)
            pause_ns *= 2;
    }
}

void plat_shared_unlock(plat_shared_file file, std::uint64_t offset, std::uint64_t length)
{
    set_range_lock(static_cast<int>(file.handle), F_UNLCK, offset, length);
}

void plat_shared_close(plat_shared_file* file)
{
    if (file->handle >= 0)
        ::close(static_cast<int>(file->handle));
    file->handle = -1;
}
