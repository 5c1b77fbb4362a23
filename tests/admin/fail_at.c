/* Preloaded into tarvolin_admin by the process tests: one call on one file
 * fails as a full or failing disk would make it fail.
 *   TARVOLIN_NO_NEW_FILE=1     no directory takes a new file (an unnamed or
 *                              an exclusively created one: EACCES), so that a
 *                              key file is overwritten in place
 *   TARVOLIN_FAIL_AT=CALL      "pwrite": the first write to the file takes
 *                              half its bytes, every later one fails with
 *                              ENOSPC; "ftruncate" and "fsync" fail with EIO
 *   TARVOLIN_FAIL_FILE=NAME    the file's name (its last component) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* Whether `call` on `fd` is the one to fail. */
static int failing(const char* call, int fd)
{
    const char* at = getenv("TARVOLIN_FAIL_AT");
    const char* file = getenv("TARVOLIN_FAIL_FILE");
    if (!at || !file || strcmp(at, call) != 0)
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    return strcmp(name ? name + 1 : target, file) == 0;
}

static int half_written = 0;

static ssize_t fail_pwrite(const char* real, int fd, const void* data, size_t length, off_t offset)
{
    if (failing("pwrite", fd)) {
        if (half_written || length < 2) {
            errno = ENOSPC;
            return -1;
        }
        half_written = 1;
        length /= 2;
    }
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(real))(fd, data, length, offset);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    return fail_pwrite("pwrite", fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset)
{
    return fail_pwrite("pwrite64", fd, data, length, offset);
}

int ftruncate(int fd, off_t length)
{
    if (failing("ftruncate", fd)) {
        errno = EIO;
        return -1;
    }
    return ((int (*)(int, off_t))next("ftruncate"))(fd, length);
}

int ftruncate64(int fd, off_t length)
{
    if (failing("ftruncate", fd)) {
        errno = EIO;
        return -1;
    }
    return ((int (*)(int, off_t))next("ftruncate64"))(fd, length);
}

int fsync(int fd)
{
    if (failing("fsync", fd)) {
        errno = EIO;
        return -1;
    }
    return ((int (*)(int))next("fsync"))(fd);
}

static int fail_openat(const char* real, int dirfd, const char* path, int flags, mode_t mode)
{
    const char* none = getenv("TARVOLIN_NO_NEW_FILE");
    if (none && strcmp(none, "1") == 0 &&
        ((flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) && (flags & O_EXCL)))) {
        errno = EACCES;
        return -1;
    }
    return ((int (*)(int, const char*, int, ...))next(real))(dirfd, path, flags, mode);
}

/* openat and openat64 alike: the mode comes only with a new file. */
#define NEEDS_MODE(flags) (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE)
#define FAIL_OPENAT(name)                                           \
    int name(int dirfd, const char* path, int flags, ...)           \
    {                                                               \
        va_list args;                                               \
        va_start(args, flags);                                      \
        const mode_t mode = NEEDS_MODE(flags) ? va_arg(args, mode_t) : 0; \
        va_end(args);                                               \
        return fail_openat(#name, dirfd, path, flags, mode);        \
    }

FAIL_OPENAT(openat)
FAIL_OPENAT(openat64)
