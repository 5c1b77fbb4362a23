// POSIX side of the key file replacement.
#include "key_replace.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Temporary files are named ".tvk" and six letters or digits: short, so that
// any name the file system takes for the key file works beside them.
static const char TEMP_PREFIX[] = ".tvk";
static const std::size_t TEMP_PREFIX_LENGTH = 4;
static const std::size_t TEMP_NAME_LENGTH = TEMP_PREFIX_LENGTH + 6;

enum commit_result {
    COMMIT_DONE,
    COMMIT_FAILED,        // the bytes did not reach the disk
    COMMIT_MOVE_REFUSED,  // the new file is complete but may not take the name
    COMMIT_NO_LINK,       // an unnamed file cannot be given a name here
};

// The key file's name in its directory.
static std::string file_name(const plat_key_target* target)
{
    return target->path.substr(target->path.rfind('/') + 1);
}

static bool write_all_at(int fd, const char* data, std::size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

static void close_handle(std::intptr_t* handle)
{
    if (*handle >= 0)
        ::close(static_cast<int>(*handle));
    *handle = -1;
}

static bool split_path(const std::string& path, std::string* dir, std::string* name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
    return !name->empty() && *name != "." && *name != "..";
}

static bool read_link_at(int dirfd, const char* name, std::string* target)
{
    for (std::size_t size = 256; size <= 65536; size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = ::readlinkat(dirfd, name, &buffer[0], size);
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < size) {
            buffer.resize(static_cast<std::size_t>(n));
            *target = buffer;
            return !buffer.empty();
        }
    }
    return false;
}

// Finds the file a key goes into: symbolic links in the last component are
// followed, so that the file replaced is the one a link names, and the link
// stays. Leaves the file's directory open in `dirfd` and its state in `st`.
static bool resolve(const char* path, std::string* resolved, std::string* name, int* dirfd, struct stat* st,
                    bool* exists)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::string dir;
        if (!split_path(current, &dir, name))
            return false;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        if (::fstatat(fd, name->c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                ::close(fd);
                return false;
            }
            *exists = false;
        } else if (S_ISLNK(st->st_mode)) {
            std::string link;
            const bool read = read_link_at(fd, name->c_str(), &link);
            ::close(fd);
            if (!read)
                return false;
            current = link[0] == '/' ? link : dir + "/" + link;
            continue;
        } else {
            *exists = true;
        }
        *dirfd = fd;
        *resolved = current;
        return true;
    }
    return false;  // a loop of links
}

static bool is_temp_name(const char* name)
{
    if (std::strlen(name) != TEMP_NAME_LENGTH || std::strncmp(name, TEMP_PREFIX, TEMP_PREFIX_LENGTH) != 0)
        return false;
    for (std::size_t i = TEMP_PREFIX_LENGTH; i < TEMP_NAME_LENGTH; ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

static std::string temp_name(unsigned attempt)
{
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
                      (static_cast<std::uint64_t>(::getpid()) << 40) ^ (attempt * 0x9e3779b97f4a7c15ull);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    std::string name = TEMP_PREFIX;
    for (std::size_t i = TEMP_PREFIX_LENGTH; i < TEMP_NAME_LENGTH; ++i) {
        name += LETTERS[x % 62];
        x /= 62;
    }
    return name;
}

// A named temporary file holds a complete key from when it is named until
// it is moved into place, and a run stopped in between leaves it behind. Its
// writer holds a lock on it all that time, so one that takes the lock was
// left by a run that has ended. Only our own regular files are touched.
static void remove_stale_temps(int dirfd)
{
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0)
        return;
    DIR* listing = ::fdopendir(listfd);
    if (!listing) {
        ::close(listfd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_name(entry->d_name))
            continue;
        struct stat before;
        // A device must not see an open at all.
        if (::fstatat(dirfd, entry->d_name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
            before.st_uid != ::geteuid())
            continue;
        const int fd = ::openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held;
        struct stat now;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirfd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            ::unlinkat(dirfd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

// Creates a new named temporary file in the directory, locked (see
// remove_stale_temps).
static int create_named_temp(int dirfd, std::string* name)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = temp_name(attempt);
        const int fd =
            ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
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

static bool fill_new_file(const plat_key_target* target, int fd, const void* data, std::size_t length)
{
    struct stat old;
    if (target->file >= 0 && (::fstat(static_cast<int>(target->file), &old) != 0 || !keep_attributes(fd, old)))
        return false;
    return write_all_at(fd, static_cast<const char*>(data), length, 0) && ::fsync(fd) == 0;
}

static bool move_refused(int error)
{
    // The directory, or a sticky bit on it, keeps us from changing its
    // entries, though it may still let us write the file itself.
    return error == EACCES || error == EPERM;
}

// Moves the named file `temp` over the key file; removes it on failure.
static commit_result move_into_place(const plat_key_target* target, const std::string& temp)
{
    const int dirfd = static_cast<int>(target->dir);
    const std::string name = file_name(target);
    if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dirfd, temp.c_str(), 0);
        return move_refused(error) ? COMMIT_MOVE_REFUSED : COMMIT_FAILED;
    }
    ::fsync(dirfd);
    return COMMIT_DONE;
}

// Gives the unnamed file `fd` the name `name` in the directory; returns 0 or
// the error.
static int link_unnamed(int fd, int dirfd, const char* name)
{
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
    // AT_EMPTY_PATH needs a privilege; the link through /proc does not.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

// The key goes into the unnamed file made by plat_key_prepare, which no one
// can see and which vanishes with the process, and gets a name only once it
// is complete on disk.
static commit_result commit_unnamed(plat_key_target* target, const void* data, std::size_t length)
{
    const int fd = static_cast<int>(target->temp);
    const int dirfd = static_cast<int>(target->dir);
    if (!fill_new_file(target, fd, data, length))
        return COMMIT_FAILED;
    const std::string name = file_name(target);
    if (target->file < 0) {
        // A new key file: the name itself is the one step.
        const int error = link_unnamed(fd, dirfd, name.c_str());
        if (error == 0) {
            ::fsync(dirfd);
            return COMMIT_DONE;
        }
        if (error != EEXIST)
            return move_refused(error) ? COMMIT_MOVE_REFUSED : COMMIT_NO_LINK;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temp_name(attempt);
        const int error = link_unnamed(fd, dirfd, temp.c_str());
        if (error == 0)
            return move_into_place(target, temp);
        if (error != EEXIST)
            return move_refused(error) ? COMMIT_MOVE_REFUSED : COMMIT_NO_LINK;
    }
    return COMMIT_FAILED;
}

static commit_result commit_named(plat_key_target* target, const void* data, std::size_t length)
{
    std::string temp;
    const int fd = create_named_temp(static_cast<int>(target->dir), &temp);
    if (fd < 0)
        return move_refused(errno) ? COMMIT_MOVE_REFUSED : COMMIT_FAILED;
    const bool filled = fill_new_file(target, fd, data, length);
    const bool closed = ::close(fd) == 0;
    if (!filled || !closed) {
        ::unlinkat(static_cast<int>(target->dir), temp.c_str(), 0);
        return COMMIT_FAILED;
    }
    return move_into_place(target, temp);
}

// Written over the old bytes and then cut, so the file never holds less
// than a whole key.
static bool write_in_place(const plat_key_target* target, const void* data, std::size_t length)
{
    const int fd = static_cast<int>(target->file);
    return fd >= 0 && write_all_at(fd, static_cast<const char*>(data), length, 0) &&
           ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
}

bool plat_key_prepare(const char* path, plat_key_target* target)
{
    *target = plat_key_target{PLAT_KEY_CREATE, std::string(), -1, -1, -1, std::string()};
    if (!path || !*path)
        return false;
    std::string name;
    int dirfd = -1;
    struct stat st;
    bool exists = false;
    if (!resolve(path, &target->path, &name, &dirfd, &st, &exists))
        return false;
    target->dir = dirfd;
    if (exists) {
        // Only a regular file is a key file: anything else is refused
        // unopened, as opening a device can act on it.
        if (!S_ISREG(st.st_mode)) {
            plat_key_release(target);
            return false;
        }
        const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        target->file = fd;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            plat_key_release(target);
            return false;
        }
    }
    remove_stale_temps(dirfd);
    const int temp = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    bool accepts = temp >= 0;
    if (accepts) {
        ::flock(temp, LOCK_EX | LOCK_NB);
        target->temp = temp;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // No unnamed files on this file system: a named one shows whether
        // the directory takes a new file.
        std::string probe;
        const int fd = create_named_temp(dirfd, &probe);
        accepts = fd >= 0;
        if (accepts) {
            ::unlinkat(dirfd, probe.c_str(), 0);
            ::close(fd);
        }
    }
    if (accepts)
        target->plan = exists ? PLAT_KEY_REPLACE : PLAT_KEY_CREATE;
    else if (exists)
        target->plan = PLAT_KEY_IN_PLACE;
    else {
        plat_key_release(target);
        return false;
    }
    return true;
}

bool plat_key_commit(plat_key_target* target, const void* data, std::size_t length)
{
    if (target->dir < 0)
        return false;
    if (target->plan == PLAT_KEY_IN_PLACE)
        return write_in_place(target, data, length);
    commit_result result = COMMIT_NO_LINK;
    if (target->temp >= 0) {
        result = commit_unnamed(target, data, length);
        close_handle(&target->temp);
    }
    if (result == COMMIT_NO_LINK)
        result = commit_named(target, data, length);
    // The key is complete; a directory that refuses the move still lets the
    // file itself be written.
    if (result == COMMIT_MOVE_REFUSED)
        return write_in_place(target, data, length);
    return result == COMMIT_DONE;
}

void plat_key_release(plat_key_target* target)
{
    close_handle(&target->temp);
    close_handle(&target->file);
    close_handle(&target->dir);
}
