#include "text_values.h"

#include <cstdio>

long long days_from_civil(long long year, int month, int day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// The civil date and time of seconds since 1970, as "%04lld-%02lld-%02lld",
// `between`, "%02lld:%02lld:%02lld", then `after`.
std::string civil_text(std::int64_t seconds, const char* between, const char* after)
{
    const long long t = seconds;
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    const long long rest = t - days * 86400;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld%s%02lld:%02lld:%02lld%s", year, month, day, between,
                  rest / 3600, rest % 3600 / 60, rest % 60, after);
    return text;
}

}  // namespace

std::string utc_text(std::int64_t seconds)
{
    return civil_text(seconds, " ", " UTC");
}

std::string rfc3339_utc(std::int64_t seconds)
{
    return civil_text(seconds, "T", "Z");
}

bool parse_int32(const std::string& text, std::int32_t* out)
{
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i >= text.size() || text.size() - i > 10)
        return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-')
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = static_cast<std::int32_t>(value);
    return true;
}
