// POSIX half of plat_wide_to_ansi: UTF-16 to Windows code page 1252, for
// the builds whose system has no ANSI code page: the same bytes that
// WideCharToMultiByte gives there for every character the code page holds,
// and "?" for every other.
#include "platform.h"

namespace {

// Bytes 0x80..0x9F of code page 1252. The five positions the code page
// leaves undefined map to the C1 controls of the same number.
constexpr char16_t HIGH_CONTROLS[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The byte for `c`, or -1 when the code page has none.
int to_cp1252(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (HIGH_CONTROLS[i] == c)
            return 0x80 + i;
    return -1;
}

}  // namespace

int plat_wide_to_ansi(const char16_t* wide, char* out, int out_size, bool* used_default)
{
    if (used_default)
        *used_default = false;
    if (!wide || !out || out_size <= 0)
        return 0;
    // A text with more units than `out_size` bytes can take is too long,
    // so that nothing past that bound is read.
    const int length = plat_wide_length_within(wide, plat_wide_search_bound(out_size));
    if (length < 0)
        return 0;
    int n = 0;
    for (const char16_t* p = wide;; ++p) {
        char32_t c = *p;
        // A surrogate pair is one character; a lone surrogate has no mapping.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (n >= out_size)
            return 0;
        const int byte = to_cp1252(c);
        if (byte < 0 && used_default)
            *used_default = true;
        out[n++] = static_cast<char>(byte < 0 ? '?' : byte);
        if (c == 0)
            return n;
    }
}
