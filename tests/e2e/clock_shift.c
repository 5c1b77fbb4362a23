/* Preloaded into the gateway double's process to set its clock apart from
 * the CGI host's: the wall clock it reads is moved by TARVOLIN_CLOCK_SHIFT
 * seconds (the machine's own clock is left alone). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

/* The C library declares the pointers nonnull, yet callers may pass NULL
 * (gettimeofday allows it): they are checked all the same. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

static long shift(void)
{
    const char* text = getenv("TARVOLIN_CLOCK_SHIFT");
    return text ? strtol(text, NULL, 10) : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    static int (*real)(clockid_t, struct timespec*);
    if (!real)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int r = real(id, ts);
    if (r == 0 && ts && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += shift();
    return r;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    static int (*real)(struct timeval*, void*);
    if (!real)
        real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    const int r = real(tv, tz);
    if (r == 0 && tv)
        tv->tv_sec += shift();
    return r;
}

time_t time(time_t* out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
