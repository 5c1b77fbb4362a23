// POSIX clocks.
#include "platform.h"

#include <ctime>
#include <time.h>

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

std::int64_t plat_system_time()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool plat_local_time(std::int64_t t, std::tm* out)
{
    const std::time_t at = static_cast<std::time_t>(t);
    return static_cast<std::int64_t>(at) == t && ::localtime_r(&at, out) != nullptr;
}
