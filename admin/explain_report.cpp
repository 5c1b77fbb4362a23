#include "explain_logon.h"

#include "text_values.h"

#include <cstdint>
#include <cstdio>

namespace {

std::string clock_words(std::int32_t age)
{
    if (age >= 0)
        return "the gateway's clock is " + std::to_string(age) + " seconds past the token's issue time";
    return "the token's issue time is " + std::to_string(-static_cast<std::int64_t>(age)) +
           " seconds ahead of the gateway's clock";
}

// The host parameters whose values the log shows, each under its row's key.
void add_parameters(const logon& l, report& r)
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        const host_member& m = row.member;
        if (!row.shown.fact || !l.logged[i])
            continue;
        switch (host_reading_type(row.reading)) {
        case HOST_TYPE_FLAG:
            r.add_bool(row.shown.fact, row.shown.fact_words, l.policy.*m.flag);
            break;
        case HOST_TYPE_TEXT:
            r.add(row.shown.fact, row.shown.fact_words, (l.policy.*m.text).value_or(""));
            break;
        case HOST_TYPE_NUMBER:
            r.add_number(row.shown.fact, row.shown.fact_words, l.policy.*m.number);
            break;
        case HOST_TYPE_FORMAT:
            r.add(row.shown.fact, row.shown.fact_words, token_facts(l.policy.*m.format).version);
            break;
        }
    }
}

}  // namespace

report logon_report(const logon& l, std::size_t number, const std::optional<int>& offset)
{
    const verdict v = verdict_from_lines(l, offset);
    report r;
    r.add_number("logon", "logon", static_cast<long long>(number));
    r.add_number("line", "log line", static_cast<long long>(l.line));
    r.add("time", "time (gateway)", l.stamp);
    stamp_fields fields{};
    std::int64_t at = 0;
    if (parse_stamp(l.stamp, &fields) && stamp_utc(fields, offset, &at) && at >= INT32_MIN && at <= INT32_MAX)
        r.add_time("time_utc", "time (UTC)", at);
    if (l.checked)
        r.add("user", "login", l.login);
    else
        r.add("user", "login (not in the log)", "");
    if (l.have_token_line && l.parsed) {
        r.add("token_user", "token user", l.user);
        r.add("token_version", "token version", l.version);
        r.add_number("issued", "token issued", l.ctime);
        r.add_time("issued_utc", "token issued (UTC)", l.ctime);
    }
    if (v.have_age) {
        r.add_number("clock_difference", "clock difference (seconds, gateway minus issue time)", v.age);
        r.add("clock", "clock", clock_words(v.age));
    }
    add_parameters(l, r);
    r.add("verdict", "verdict", v.verdict);
    r.add("reason", "reason code", v.code);
    r.add("reason_text", "reason", v.text);
    r.add("fix", "fix", fix_for(v.code, l, v));
    r.warnings = v.warnings;
    // Clocks drift by seconds or minutes; hours are more likely stamps read
    // with another offset than the gateway's.
    if (v.have_age && (v.age >= 3600 || v.age <= -3600))
        r.warnings.push_back("the clock difference is an hour or more: check that the time stamps are read with the "
                             "gateway's offset (--utc-offset) before blaming its clock");
    if (l.not_understood)
        r.warnings.push_back(std::to_string(l.not_understood) + " lines of this logon are not the module's");
    return r;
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

// Whether the filters of `q` let the logon `l`, reported as `r`, through.
bool shown(const explain_request& q, const logon& l, const report& r)
{
    if (q.since) {
        stamp_fields fields{};
        std::int64_t at = 0;
        if (!parse_stamp(l.stamp, &fields) || !stamp_utc(fields, q.utc_offset, &at) || at < *q.since)
            return false;
    }
    if (q.user) {
        std::string login, user;
        const bool is_login = l.checked && unescape(l.login, &login) && login == *q.user;
        const bool is_user = l.have_token_line && l.parsed && unescape(l.user, &user) && user == *q.user;
        if (!is_login && !is_user)
            return false;
    }
    if (q.refused)
        for (const fact& f : r.facts)
            if (f.key == "verdict" && f.value == "accepted")
                return false;
    return true;
}
