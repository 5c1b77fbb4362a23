#include "wipe.h"

#include <cstring>

void crypto_wipe(void* data, std::size_t length)
{
    if (length == 0)
        return;
    std::memset(data, 0, length);
    // The compiler must assume that this reads the zeros at `data`: the
    // stores above stay, even inlined into a caller whose buffer then dies.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}
