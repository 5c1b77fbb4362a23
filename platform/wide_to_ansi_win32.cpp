// Windows half of plat_wide_to_ansi: the system's own conversion into the
// ANSI code page.
#include "platform.h"

#include <windows.h>

int plat_wide_to_ansi(const char16_t* wide, char* out, int out_size, bool* used_default)
{
    if (used_default)
        *used_default = false;
    if (!wide || out_size <= 0)
        return 0;
    // The length is found within the bound first: with -1 the conversion
    // would read the whole source, however far its terminator lies. The
    // count given includes the terminator, so that it is written too.
    const int length = plat_wide_length_within(wide, plat_wide_search_bound(out_size));
    if (length < 0)
        return 0;
    // Without WC_NO_BEST_FIT_CHARS, look-alikes map to other letters (U+0100
    // to "A", fullwidth letters to ASCII), so one name could pass for another.
    BOOL defaulted = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<const wchar_t*>(wide),
                                      length + 1, out, out_size, nullptr, &defaulted);
    if (used_default)
        *used_default = defaulted != FALSE;
    return n;
}
