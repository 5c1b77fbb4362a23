// The time source after 2038: the token's time wraps to 32 bits, the log's
// stamps stay right.
#include "diag_log.h"
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// the date of such a day.
std::int64_t days_from_civil(std::int64_t y, int m, int d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, int* m, int* d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// The log's stamp of `t` worked out here: the calendar by the functions
// above, the local zone's offset from the same moment 28 years earlier,
// whose calendar is the same one (weekdays, leap days, and so the dates on
// which summer time starts and ends), and which lies before 2038.
std::string expected_stamp(std::int64_t t)
{
    const std::int64_t twin = t - std::int64_t(10227) * 86400;
    std::tm tm{};
    if (twin >= (std::int64_t(1) << 31) || !plat_local_time(twin, &tm))
        return "no reference";
    const std::int64_t twin_local = days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                                    tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const std::int64_t local = t + (twin_local - twin);
    const std::int64_t days = (local >= 0 ? local : local - 86399) / 86400, second = local - days * 86400;
    std::int64_t year = 0;
    int month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    static const char* const weekdays[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04lld", weekdays[((days % 7) + 7) % 7],
                  months[month - 1], day, static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60), static_cast<long long>(year));
    return text;
}

// Times after 2038-01-19 03:14:07 UTC, the last second of signed 32 bits:
// the token's time wraps to 32 bits as it travels, the same on both builds,
// while the log's stamps stay right.
TEST(Platform, TimeAfter2038)
{
    const struct {
        std::int64_t seconds;
        std::int32_t token_time;
    } cases[] = {
        {1797820000, 1797820000},
        {2147483647, 2147483647},
        {2147483648, INT32_MIN},         // 2038-01-19 03:14:08
        {2214129600, -2080837696},       // 2040-02-29 12:00:00
        {2540331015, -1754636281},       // 2050-07-01 23:30:15
        {3012278709, -1282688587},       // 2065-06-15 08:05:09
        {std::int64_t(1) << 32, 0},      // 2106-02-07 06:28:16
        {-1, -1},
    };
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/x.log";
    for (const auto& c : cases) {
        plat_set_time_for_test(&c.seconds);
        EXPECT_EQ(plat_time_seconds(), c.seconds);
        EXPECT_EQ(plat_time_now(), c.token_time) << c.seconds;
        if (c.seconds < (std::int64_t(1) << 31) + std::int64_t(10227) * 86400 && c.seconds > 0) {
            const std::string stamp = expected_stamp(c.seconds);
            EXPECT_EQ(log_time_stamp(), stamp) << c.seconds;
            std::remove(path.c_str());
            diag_log log = diag_log_off();
            ASSERT_TRUE(diag_log_open(&log, path.c_str()));
            diag_log_line(&log, "main", "CGI invoked.");
            diag_log_close(&log);
            EXPECT_EQ(read_file(path), "[" + stamp + "] main(): CGI invoked.\r\n");
        }
    }
    // Without a time set, the system's clock, as the C++ library reads it.
    plat_set_time_for_test(nullptr);
    const std::int64_t real = plat_time_seconds();
    const std::int64_t library = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    EXPECT_LE(real > library ? real - library : library - real, 2) << real << " " << library;
    remove_tree(dir);
}

}  // namespace
