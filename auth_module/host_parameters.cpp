#include "host_parameters.h"

#include "decimal.h"

#include <climits>

std::atomic<std::int32_t> host_kept_max_life{AUTH_DEFAULT_MAX_LIFE};

void host_parameter_wide_name(const host_parameter& row, char16_t (&out)[HOST_NAME_SIZE])
{
    std::size_t i = 0;
    for (; row.name[i] && i + 1 < HOST_NAME_SIZE; ++i)
        out[i] = static_cast<unsigned char>(row.name[i]);
    out[i] = 0;
}

std::int32_t max_life_seconds(const char* minutes)
{
    const std::int64_t seconds = parse_decimal_bounded(minutes, INT32_MAX) * 60;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(seconds);
}

std::int32_t host_number(const char* text)
{
    return static_cast<std::int32_t>(parse_decimal_bounded(text, INT32_MAX));
}
