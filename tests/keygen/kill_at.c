/* Preloaded into tarvolin_keygen by the process tests: the process is killed
 * (SIGKILL) on entering the call named by TARVOLIN_KILL_AT ("fsync", "linkat"
 * or "rename", which covers renameat and renameat2 too), as a kill or a power
 * cut at that moment would stop it. Preloaded into the gateway host double
 * with the replay store: "pwrite" kills it as it enters a pwrite, before the
 * bytes are written, "pwrite-done" as the pwrite returns, after they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void kill_at(const char* name)
{
    const char* at = getenv("TARVOLIN_KILL_AT");
    if (at && strcmp(at, name) == 0)
        raise(SIGKILL);
}

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

int fsync(int fd)
{
    kill_at("fsync");
    return ((int (*)(int))next("fsync"))(fd);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags)
{
    kill_at("linkat");
    return ((int (*)(int, const char*, int, const char*, int))next("linkat"))(olddirfd, oldpath, newdirfd, newpath,
                                                                               flags);
}

int rename(const char* oldpath, const char* newpath)
{
    kill_at("rename");
    return ((int (*)(const char*, const char*))next("rename"))(oldpath, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath)
{
    kill_at("rename");
    return ((int (*)(int, const char*, int, const char*))next("renameat"))(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags)
{
    kill_at("rename");
    return ((int (*)(int, const char*, int, const char*, unsigned int))next("renameat2"))(olddirfd, oldpath, newdirfd,
                                                                                          newpath, flags);
}

static ssize_t write_at(const char* name, int fd, const void* data, size_t length, off_t offset)
{
    kill_at("pwrite");
    const ssize_t n = ((ssize_t(*)(int, const void*, size_t, off_t))next(name))(fd, data, length, offset);
    kill_at("pwrite-done");
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    return write_at("pwrite", fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset)
{
    return write_at("pwrite64", fd, data, length, offset);
}
