#include "os_random.h"

#include <windows.h>

namespace {

// BCryptGenRandom(algorithm, buffer, length, flags), as bcrypt.dll exports
// it; with no algorithm and this flag, the system's preferred generator.
typedef LONG(WINAPI* gen_random_fn)(void* algorithm, unsigned char* buffer, ULONG length, ULONG flags);
const ULONG USE_SYSTEM_PREFERRED_RNG = 0x00000002;

}  // namespace

bool plat_os_random(void* out, std::size_t length)
{
    if (length > 0xffffffffu)
        return false;
    // From the system folder only, never from the program's folder or the
    // current one, where anyone who may write there could put a bcrypt.dll.
    HMODULE bcrypt = LoadLibraryExA("bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!bcrypt)
        return false;
    const auto gen_random = reinterpret_cast<gen_random_fn>(
        reinterpret_cast<void*>(GetProcAddress(bcrypt, "BCryptGenRandom")));
    const bool ok = gen_random && gen_random(nullptr, static_cast<unsigned char*>(out), static_cast<ULONG>(length),
                                             USE_SYSTEM_PREFERRED_RNG) == 0;
    FreeLibrary(bcrypt);
    return ok;
}
