#include "os_random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

bool plat_os_random(void* out, std::size_t length)
{
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < length) {
        // Blocks until the pool is ready, then gives up to 256 bytes a call
        // in one piece; a signal may cut a call short.
        const ssize_t got = getrandom(bytes + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}
