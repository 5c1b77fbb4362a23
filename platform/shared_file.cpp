// What files shared in place do alike on every system, over the reads and
// writes of shared_file_posix.cpp and shared_file_win32.cpp.
#include "shared_file.h"


bool plat_shared_fill(plat_shared_file file, const void* head, std::size_t length, std::uint64_t size)
{
    if (length > size || !plat_shared_write(file, 0, head, length))
        return false;
    static const char zeros[65536] = {};
    for (std::uint64_t at = length; at < size;) {
        const std::size_t chunk = size - at < sizeof zeros ? static_cast<std::size_t>(size - at) : sizeof zeros;
        if (!plat_shared_write(file, at, zeros, chunk))
            return false;
        at += chunk;
    }
    return true;
}
