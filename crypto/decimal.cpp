#include "decimal.h"

namespace {

// Skips the white space and the optional sign before the digits.
const char* decimal_digits(const char* text, bool* negative)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    *negative = false;
    if (*text == '+' || *text == '-')
        *negative = *text++ == '-';
    return text;
}

}  // namespace

// Unsigned arithmetic, so that the wrap is defined.
std::int32_t parse_decimal32(const char* text)
{
    bool negative = false;
    text = decimal_digits(text, &negative);
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

std::int64_t parse_decimal_bounded(const char* text, std::int64_t bound)
{
    bool negative = false;
    text = decimal_digits(text, &negative);
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= bound)
            value = value * 10 + (*text - '0');
    if (value > bound)
        value = bound;
    return negative ? -value : value;
}
