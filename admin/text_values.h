// Numbers and times as tarvolin_admin reads and writes them in its texts:
// a signed 32-bit number as the logs write it, a civil date as days, and
// seconds since 1970 as a date and time in UTC.
#ifndef TARVOLIN_ADMIN_TEXT_VALUES_H
#define TARVOLIN_ADMIN_TEXT_VALUES_H

#include <cstdint>
#include <string>

// A signed 32-bit number as "%d" writes it (an optional "-" and 1 to 10
// digits, within range); false for anything else.
bool parse_int32(const std::string& text, std::int32_t* out);

// Days since 1970-01-01 of a civil date (proleptic Gregorian; month 1..12).
long long days_from_civil(long long year, int month, int day);

// "2026-12-21 02:38:31 UTC", and "2026-12-21T02:38:31Z" (RFC 3339), for
// seconds since 1970 (the proleptic Gregorian calendar).
std::string utc_text(std::int64_t seconds);
std::string rfc3339_utc(std::int64_t seconds);

#endif
