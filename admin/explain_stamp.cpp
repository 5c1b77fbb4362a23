/*
 * Turns the log's 24-character stamps into calendar fields and those into seconds since 1970 UTC,
 * and reads a typed offset or starting time into the same terms. A stamp's text goes through
 * read_stamp to its fields, then through place_stamp to a time; each keeps its last input and
 * answer, so a run of equal stamps is worked out once. stamp_utc does the placing for log stamps
 * and for parse_since's dates alike, so both follow the same offset or the same host time zone.
 */
#include "explain_logon.h"

#include "text_values.h"

#include <cstring>
#include <ctime>

namespace {

// The three letters of each name, as one number: a stamp's names are
// found among them by one comparison each.
constexpr std::uint32_t name3(const char* n)
{
    // "Jan" becomes 0x4A616E. Going through unsigned char keeps a byte above 127 from being
    // sign-extended over the other letters.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(n[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(n[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(n[2]));
}

const std::uint32_t WEEKDAYS[7] = {name3("Sun"), name3("Mon"), name3("Tue"), name3("Wed"),
                                   name3("Thu"), name3("Fri"), name3("Sat")};
const std::uint32_t MONTHS[12] = {name3("Jan"), name3("Feb"), name3("Mar"), name3("Apr"), name3("May"), name3("Jun"),
                                  name3("Jul"), name3("Aug"), name3("Sep"), name3("Oct"), name3("Nov"), name3("Dec")};

// The caller must have made sure that `s` reaches at + count, since the indexing is unchecked. On
// failure `value` holds the digits read so far.
bool digits(std::string_view s, std::size_t at, std::size_t count, int* value)
{
    *value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *value = *value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

bool parse_stamp(std::string_view s, stamp_fields* t)
{
    // The length comes first: the fixed positions read here, by name3 and by digits all rely on
    // it.
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != ' ')
        return false;
    const std::uint32_t day_name = name3(s.data()), month_name = name3(s.data() + 4);
    bool day_known = false;
    for (std::uint32_t d : WEEKDAYS)
        day_known = day_known || d == day_name;
    // Month 0 stands for "no such name" until the loop finds one, so `t` is written to even when
    // the stamp is then refused.
    t->month = 0;
    for (int m = 0; m < 12; ++m)
        if (MONTHS[m] == month_name)
            t->month = m + 1;
    if (!day_known || t->month == 0 || !digits(s, 8, 2, &t->day) || !digits(s, 11, 2, &t->hour) ||
        !digits(s, 14, 2, &t->minute) || !digits(s, 17, 2, &t->second) || !digits(s, 20, 4, &t->year))
        return false;
    // digits takes no sign, so the hour, minute and second need only upper bounds. Second 60 lets
    // a leap second through.
    return t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 && t->second <= 60;
}

bool read_stamp(stamp_reader& r, std::string_view s, stamp_fields* out)
{
    // The size is compared before the bytes, because memcmp reads all 24.
    if (!r.have_last || s.size() != sizeof r.last || std::memcmp(s.data(), r.last, sizeof r.last) != 0) {
        if (!parse_stamp(s, &r.fields)) {
            // The failed parse may have overwritten r.fields, which no longer belong to the text
            // in r.last.
            r.have_last = false;
            return false;
        }
        std::memcpy(r.last, s.data(), sizeof r.last);
        r.have_last = true;
    }
    *out = r.fields;
    return true;
}

stamp_time place_stamp(stamp_placer& p, const stamp_fields& t)
{
    const stamp_fields& l = p.last;
    // A stamp that could not be placed is remembered too. The offset is not compared, so it has to
    // be set before the first stamp is placed.
    if (!p.have_last || t.year != l.year || t.month != l.month || t.day != l.day || t.hour != l.hour ||
        t.minute != l.minute || t.second != l.second) {
        p.time.placed = stamp_utc(t, p.offset, &p.time.at);
        p.last = t;
        p.have_last = true;
    }
    return p.time;
}

// The stamp as seconds since 1970 UTC: with the gateway's offset, or read in
// this host's time zone. False when this host cannot place it.
bool stamp_utc(const stamp_fields& t, const std::optional<int>& offset, std::int64_t* out)
{
    // The offset is how far the gateway is ahead of UTC, hence subtracted: 01:00:00 on 1 January
    // 1970 at +3600 gives 0.
    if (offset) {
        *out = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second - *offset;
        return true;
    }
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Leaves it to mktime to tell whether summer time applies to this date.
    tm.tm_isdst = -1;
    const std::time_t at = std::mktime(&tm);
    if (at == static_cast<std::time_t>(-1))
        return false;
    *out = static_cast<std::int64_t>(at);
    return true;
}

bool parse_utc_offset(const std::string& text, int* seconds)
{
    int hours = 0, minutes = 0;
    // "-05:30" gives -19800. The exact length keeps both digits calls inside the text, and
    // `seconds` is left alone on failure.
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' || !digits(text, 1, 2, &hours) ||
        !digits(text, 4, 2, &minutes) || hours > 14 || minutes > 59)
        return false;
    *seconds = (text[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool parse_since(const std::string& text, const std::optional<int>& utc_offset, std::int64_t* seconds)
{
    // Digits alone are seconds since 1970, so "20240101" is not taken as a date. Twelve digits at
    // most cannot overflow 64 bits.
    if (!text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos) {
        *seconds = 0;
        for (char c : text)
            *seconds = *seconds * 10 + (c - '0');
        return true;
    }
    // YYYY-MM-DD, then THH:MM and :SS, then Z or an offset.
    stamp_fields t{};
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, &t.year) ||
        !digits(text, 5, 2, &t.month) || !digits(text, 8, 2, &t.day) || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > 31)
        return false;
    std::size_t at = 10;
    // Without a time of day the zeroed fields stand, which means midnight.
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (text.size() < at + 6 || text[at + 3] != ':' || !digits(text, at + 1, 2, &t.hour) ||
            !digits(text, at + 4, 2, &t.minute) || t.hour > 23 || t.minute > 59)
            return false;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (text.size() < at + 3 || !digits(text, at + 1, 2, &t.second) || t.second > 60)
                return false;
            at += 3;
        }
    }
    // A zone written in the text wins over `utc_offset`; with neither, stamp_utc uses this host's
    // time zone.
    std::optional<int> offset = utc_offset;
    const std::string zone = text.substr(at);
    int zone_seconds = 0;
    if (zone == "Z")
        offset = 0;
    else if (parse_utc_offset(zone, &zone_seconds))
        offset = zone_seconds;
    else if (!zone.empty())
        return false;
    return stamp_utc(t, offset, seconds);
}
