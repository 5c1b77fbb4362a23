#include "explain_logon.h"

#include "diag_log.h"
#include "report.h"
#include "text_values.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

// A logon's answer is written straight into the answer, fact by fact, in
// the bytes that render_text and render_json (report.h) give for a report
// of the same facts: its keys are plain and none of them repeats, so a fact
// is "label: value" and a line end for a person, and ", key: value" inside
// the object in JSON. A value is escaped only when it holds a byte to
// escape, which is seldom: that is told eight bytes at a time.
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// The high bit of each byte of `x` below `n` (n at most 128), when there
// is one: exact whether there is one, if not which.
constexpr std::uint64_t bytes_below(std::uint64_t x, unsigned n)
{
    return (x - ONES * n) & ~x & HIGHS;
}

// ... above `n` (n at most 127).
constexpr std::uint64_t bytes_above(std::uint64_t x, unsigned n)
{
    return ((x + ONES * (127 - n)) | x) & HIGHS;
}

constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char b)
{
    return bytes_below(x ^ (ONES * b), 1);
}

// Whether log_value changes `text` (a control byte), or with `json`
// whether json_string escapes more than its quotes (also a quote, a
// backslash, a byte above 126).
bool escaped_in(std::string_view text, bool json)
{
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, text.data() + i, 8);
        const std::uint64_t found = json ? bytes_below(x, 32) | bytes_above(x, 126) | bytes_equal(x, '"') |
                                               bytes_equal(x, '\\')
                                         : bytes_below(x, 32) | bytes_equal(x, 127);
        if (found)
            return true;
    }
    for (; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 32 || b == 127 || (json && (b > 127 || b == '"' || b == '\\')))
            return true;
    }
    return false;
}

// The facts of one logon's answer, written to `out`.
struct answer_writer {
    std::string& out;
    bool json;
    explain_scratch& s;
};

void begin_fact(answer_writer& w, std::string_view key, std::string_view label)
{
    if (w.json) {
        w.out += ", \"";
        w.out += key;
        w.out += "\": ";
    } else {
        w.out += label;
        w.out += ": ";
    }
}

void end_fact(answer_writer& w)
{
    if (!w.json)
        w.out += '\n';
}

// A text value: log_value for a person, json_string in JSON.
void put_value(answer_writer& w, std::string_view value)
{
    if (escaped_in(value, w.json)) {
        w.out += w.json ? json_string(std::string(value)) : log_value(std::string(value));
    } else if (w.json) {
        w.out += '"';
        w.out += value;
        w.out += '"';
    } else {
        w.out += value;
    }
}

void put_text(answer_writer& w, std::string_view key, std::string_view label, std::string_view value)
{
    begin_fact(w, key, label);
    put_value(w, value);
    end_fact(w);
}

void put_number(answer_writer& w, std::string_view key, std::string_view label, long long value)
{
    begin_fact(w, key, label);
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    w.out.append(digits, static_cast<std::size_t>(end.ptr - digits));
    end_fact(w);
}

// utc_text of `seconds` for a person, rfc3339_utc in quotes in JSON. The
// texts of one day differ only in their time of day, the "hh:mm:ss" before
// " UTC" (or "Z"): the day's text is made once and its time written in.
void put_time(answer_writer& w, std::string_view key, std::string_view label, std::int64_t seconds)
{
    explain_scratch& s = w.s;
    const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    if (!s.have_day || s.day != day || s.day_json != w.json) {
        s.day_text = w.json ? rfc3339_utc(seconds) : utc_text(seconds);
        s.have_day = true;
        s.day = day;
        s.day_json = w.json;
    }
    const std::int64_t rest = seconds - day * 86400;
    const int parts[3] = {static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                          static_cast<int>(rest % 60)};
    const std::size_t at = s.day_text.size() - (w.json ? 1 : 4) - 8;
    for (int i = 0; i < 3; ++i) {
        s.day_text[at + 3 * i] = static_cast<char>('0' + parts[i] / 10);
        s.day_text[at + 3 * i + 1] = static_cast<char>('0' + parts[i] % 10);
    }
    begin_fact(w, key, label);
    if (w.json)
        w.out += '"';
    w.out += s.day_text;
    if (w.json)
        w.out += '"';
    end_fact(w);
}

void clock_words(std::int32_t age, std::string* words)
{
    if (age >= 0)
        *words = "the gateway's clock is " + std::to_string(age) + " seconds past the token's issue time";
    else
        *words = "the token's issue time is " + std::to_string(-static_cast<std::int64_t>(age)) +
                 " seconds ahead of the gateway's clock";
}

void put_warning(answer_writer& w, bool* first, std::string_view warning)
{
    if (w.json) {
        w.out += *first ? "" : ", ";
        put_value(w, warning);
    } else {
        w.out += "warning: ";
        put_value(w, warning);
        w.out += '\n';
    }
    *first = false;
}

// A flag's value: "yes" or "no" for a person, true or false in JSON.
void put_flag(answer_writer& w, std::string_view key, std::string_view label, bool value)
{
    begin_fact(w, key, label);
    w.out += w.json ? (value ? "true" : "false") : (value ? "yes" : "no");
    end_fact(w);
}

// The host parameters whose values the log shows, each under its row's key.
void put_parameters(answer_writer& w, const logon& l)
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        const host_member& m = row.member;
        if (!row.shown.fact || !l.logged[i])
            continue;
        switch (host_reading_type(row.reading)) {
        case HOST_TYPE_FLAG:
            put_flag(w, row.shown.fact, row.shown.fact_words, l.policy.*m.flag);
            break;
        case HOST_TYPE_TEXT: {
            const std::optional<std::string>& text = l.policy.*m.text;
            put_text(w, row.shown.fact, row.shown.fact_words, text ? std::string_view(*text) : std::string_view());
            break;
        }
        case HOST_TYPE_NUMBER:
            put_number(w, row.shown.fact, row.shown.fact_words, l.policy.*m.number);
            break;
        case HOST_TYPE_FORMAT:
            put_text(w, row.shown.fact, row.shown.fact_words, token_facts(l.policy.*m.format).version);
            break;
        }
    }
}

}  // namespace

void write_logon(std::string& out, bool json, const logon& l, std::size_t number, const verdict& v,
                 explain_scratch& s)
{
    answer_writer w{out, json, s};
    if (json)
        out += "{\"schema\": " + std::to_string(REPORT_JSON_SCHEMA);
    put_number(w, "logon", "logon", static_cast<long long>(number));
    put_number(w, "line", "log line", static_cast<long long>(l.line));
    put_text(w, "time", "time (gateway)", l.stamp);
    if (l.time.placed && l.time.at >= INT32_MIN && l.time.at <= INT32_MAX)
        put_time(w, "time_utc", "time (UTC)", l.time.at);
    if (l.checked)
        put_text(w, "user", "login", l.login);
    else
        put_text(w, "user", "login (not in the log)", "");
    if (l.have_token_line && l.parsed) {
        put_text(w, "token_user", "token user", l.user);
        put_text(w, "token_version", "token version", l.version);
        put_number(w, "issued", "token issued", l.ctime);
        put_time(w, "issued_utc", "token issued (UTC)", l.ctime);
    }
    if (l.have_audience)
        put_text(w, "token_audience", "token audience", l.audience);
    if (l.replayed)
        put_time(w, "first_used_utc", "token first used (UTC)", l.first_used);
    if (v.have_age) {
        put_number(w, "clock_difference", "clock difference (seconds, gateway minus issue time)", v.age);
        clock_words(v.age, &s.value);
        put_text(w, "clock", "clock", s.value);
    }
    put_parameters(w, l);
    put_text(w, "verdict", "verdict", v.verdict);
    put_text(w, "reason", "reason code", v.code);
    put_text(w, "reason_text", "reason", v.text);
    fix_for(v, l, &s.fix);
    put_text(w, "fix", "fix", s.fix);
    if (json)
        out += ", \"warnings\": [";
    bool first = true;
    if (v.warning)
        put_warning(w, &first, v.warning);
    // Clocks drift by seconds or minutes; hours are more likely stamps read
    // with another offset than the gateway's.
    if (v.have_age && (v.age >= 3600 || v.age <= -3600))
        put_warning(w, &first,
                    "the clock difference is an hour or more: check that the time stamps are read with the "
                    "gateway's offset (--utc-offset) before blaming its clock");
    if (l.not_understood)
        put_warning(w, &first, std::to_string(l.not_understood) + " lines of this logon are not the module's");
    if (json)
        out += "]}";
}

std::string offset_words(const std::optional<int>& offset)
{
    if (!offset)
        return "this host's local time (--utc-offset gives the gateway's)";
    const int a = *offset < 0 ? -*offset : *offset;
    char text[16];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", *offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    return text;
}

bool passes_filters(const explain_request& q, const logon& l, explain_scratch& s)
{
    if (q.since && (!l.time.placed || l.time.at < *q.since))
        return false;
    if (q.user) {
        const bool is_login = l.checked && unescape(l.login, &s.login) && s.login == *q.user;
        const bool is_user = l.have_token_line && l.parsed && unescape(l.user, &s.user) && s.user == *q.user;
        if (!is_login && !is_user)
            return false;
    }
    return true;
}
