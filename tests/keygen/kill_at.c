/* Preloaded into tarvolin_keygen by the process tests: the process is killed
 * (SIGKILL) on entering the call named by TARVOLIN_KILL_AT ("fsync", "linkat"
 * or "rename", which covers renameat and renameat2 too), as a kill or a power
 * cut at that moment would stop it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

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
