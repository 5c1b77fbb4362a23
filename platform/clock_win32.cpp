// Windows clocks, in 64 bits past 2038.
#include "platform.h"

#include <ctime>

long plat_clock()
{
    return static_cast<long>(std::clock());
}

std::int64_t plat_system_time()
{
    // The runtime's time_t, and with it time() and localtime(), is 32 bits
    // wide in a 32-bit program and fails after 2038-01-19; the 64-bit
    // functions of the same runtime do not.
    return static_cast<std::int64_t>(_time64(nullptr));
}

bool plat_local_time(std::int64_t t, std::tm* out)
{
    // The runtime keeps the result per thread.
    const __time64_t at = t;
    const std::tm* tm = _localtime64(&at);
    if (!tm)
        return false;
    *out = *tm;
    return true;
}
