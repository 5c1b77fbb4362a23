// POSIX side of the platform layer.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool plat_text_out(std::FILE* stream, const char* text, std::size_t length)
{
    // The Windows runtime writes text streams with CR LF line ends; do the same.
    const std::string out = plat_text_crlf(std::string(text, length));
    if (out.empty())
        return true;
    return std::fwrite(out.data(), 1, out.size(), stream) == out.size() && std::fflush(stream) == 0;
}

// Only a regular file will do. The stat before the open keeps a device from
// seeing an open at all; the fstat after it decides, whatever the path names
// by then. O_NONBLOCK keeps a FIFO from hanging the open; it changes nothing
// for a regular file.
static int open_regular(const char* path, int flags)
{
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

static bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool plat_append_open(const char* path, plat_append_file* file)
{
    file->handle = -1;
    // Read and append access, as "a+" asks: a file that grants only writing
    // is not taken.
    const int fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT);
    if (fd < 0)
        return false;
    file->handle = fd;
    return true;
}

bool plat_append_write(plat_append_file file, const char* data, std::size_t length)
{
    return file.handle >= 0 && write_all(static_cast<int>(file.handle), data, length);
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

bool plat_path_missing(const char* path)
{
    struct stat st;
    return ::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void plat_ignore_broken_pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void plat_append_close(plat_append_file* file)
{
    if (file->handle >= 0)
        ::close(static_cast<int>(file->handle));
    file->handle = -1;
}

plat_target_state plat_probe_target(const char* path)
{
    // O_NONBLOCK keeps a FIFO without a reader from hanging the probe.
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return PLAT_TARGET_WRITABLE;
    }
    return errno == ENOENT ? PLAT_TARGET_MISSING : PLAT_TARGET_REFUSED;
}

// A symbolic link is followed, so that the file it names is the one replaced.
static std::string resolve_target(const char* path)
{
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (real) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

static int make_temp_beside(const std::string& target, std::string* name)
{
    std::string pattern = target + ".tmpXXXXXX";
    const int fd = ::mkstemp(&pattern[0]);  // mode 0600
    if (fd >= 0)
        *name = pattern;
    return fd;
}

bool plat_directory_accepts(const char* path)
{
    std::string name;
    const int fd = make_temp_beside(resolve_target(path), &name);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(name.c_str());
    return true;
}

// Gives the new file the mode, owner and group of the one it replaces. When
// the owner or group cannot be kept, no one but the new owner may read it.
static bool keep_attributes(int fd, const struct stat& old)
{
    mode_t mode = old.st_mode & 07777;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
            mode &= 0700;
    }
    return ::fchmod(fd, mode) == 0;
}

static void sync_directory_of(const std::string& target)
{
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool plat_replace_file(const char* path, const void* data, std::size_t length)
{
    const std::string target = resolve_target(path);
    std::string temp;
    const int fd = make_temp_beside(target, &temp);
    if (fd < 0)
        return false;
    struct stat old;
    bool ok = true;
    if (::stat(target.c_str(), &old) == 0)
        ok = S_ISREG(old.st_mode) && keep_attributes(fd, old);
    ok = ok && write_all(fd, static_cast<const char*>(data), length);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    sync_directory_of(target);
    return true;
}

#ifndef TARVOLIN_INSTALL_DIR
#error TARVOLIN_INSTALL_DIR must name the install directory, ending in "/"
#endif

extern char** environ;

const char* plat_install_dir()
{
    return TARVOLIN_INSTALL_DIR;
}

const char* plat_module_key_path()
{
    static const std::string path = plat_install_path(TARVOLIN_INSTALL_DIR, "SAP/etc/tarvolin.key");
    return path.c_str();
}

const char* const* plat_environment()
{
    return environ;
}

long plat_clock()
{
    // The Windows runtime's clock() counts milliseconds and holds each value
    // for many reads. The C library's clock() here counts processor time in
    // microseconds through a system call that is slower than its step, so
    // almost every reading would be discarded; a monotonic clock cut to
    // milliseconds behaves like the Windows one.
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

std::int32_t plat_time_now()
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::time(nullptr)));
}

bool plat_local_time(std::time_t t, std::tm* out)
{
    return ::localtime_r(&t, out) != nullptr;
}
