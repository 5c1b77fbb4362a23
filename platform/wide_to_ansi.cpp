// What both halves of plat_wide_to_ansi share: how far a text may be read.
#include "platform.h"

#include <climits>

int plat_wide_length_within(const char16_t* wide, int bound)
{
    for (int n = 0; n < bound; ++n)
        if (wide[n] == 0)
            return n;
    return -1;
}

int plat_wide_search_bound(int out_size)
{
    // Each byte written takes at most two units (a surrogate pair that
    // becomes one "?"); the terminator takes one.
    return out_size > INT_MAX / 2 ? INT_MAX : 2 * out_size - 1;
}
