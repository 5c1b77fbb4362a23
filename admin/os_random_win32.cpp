#include "os_random.h"

#include <windows.h>

#include <bcrypt.h>

bool plat_os_random(void* out, std::size_t length)
{
    if (length > 0xffffffffu)
        return false;
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(length),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
