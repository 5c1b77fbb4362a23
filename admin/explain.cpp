#include "explain.h"

#include "auth_check.h"
#include "diag_log.h"
#include "layout.h"
#include "module_log_lines.h"
#include "platform.h"
#include "report.h"
#include "signkey.h"
#include "text_values.h"
#include "token.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// No line the module writes comes near this; a longer one is not its.
enum { MODULE_LINE_MAX = 8192 };

// A time stamp "Www Mmm dd hh:mm:ss yyyy", as its fields.
struct stamp_fields {
    int year, month, day, hour, minute, second;
};

const char* const WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(const std::string& s, std::size_t at, std::size_t count, int* value)
{
    *value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *value = *value * 10 + (s[i] - '0');
    }
    return true;
}

bool parse_stamp(const std::string& s, stamp_fields* t)
{
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != ' ')
        return false;
    bool day_name = false;
    for (const char* d : WEEKDAYS)
        day_name = day_name || s.compare(0, 3, d) == 0;
    t->month = 0;
    for (int m = 0; m < 12; ++m)
        if (s.compare(4, 3, MONTHS[m]) == 0)
            t->month = m + 1;
    if (!day_name || t->month == 0 || !digits(s, 8, 2, &t->day) || !digits(s, 11, 2, &t->hour) ||
        !digits(s, 14, 2, &t->minute) || !digits(s, 17, 2, &t->second) || !digits(s, 20, 4, &t->year))
        return false;
    return t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 && t->second <= 60;
}

// The stamp as seconds since 1970 UTC: with the gateway's offset, or read in
// this host's time zone. False when this host cannot place it.
bool stamp_utc(const stamp_fields& t, const std::optional<int>& offset, std::int64_t* out)
{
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
    tm.tm_isdst = -1;
    const std::time_t at = std::mktime(&tm);
    if (at == static_cast<std::time_t>(-1))
        return false;
    *out = static_cast<std::int64_t>(at);
    return true;
}

// One line of the log: "[stamp] function(): message".
struct module_line {
    std::string stamp;
    std::string function;
    std::string message;
};

bool parse_line(const std::string& line, module_line* out)
{
    if (line.size() < 30 || line[0] != '[' || line.compare(25, 2, "] ") != 0)
        return false;
    const std::size_t open = line.find("(): ", 27);
    if (open == std::string::npos || open == 27)
        return false;
    for (std::size_t i = 27; i < open; ++i)
        if (!((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z') || line[i] == '_'))
            return false;
    out->stamp = line.substr(1, 24);
    out->function = line.substr(27, open - 27);
    out->message = line.substr(open + 4);
    return true;
}

// log_value undone: "\xNN" (upper-case hex) back to its byte. False when the
// result would hold a zero byte, which no logged text can.
bool unescape(const std::string& text, std::string* out)
{
    static const char hex[] = "0123456789ABCDEF";
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* high = nullptr;
        const char* low = nullptr;
        if (i + 3 < text.size() && text[i] == '\\' && text[i + 1] == 'x' && text[i + 2] && text[i + 3]) {
            high = std::strchr(hex, text[i + 2]);
            low = std::strchr(hex, text[i + 3]);
        }
        if (high && low) {
            const char byte = static_cast<char>((high - hex) << 4 | (low - hex));
            if (byte == 0)
                return false;
            *out += byte;
            i += 3;
        } else {
            *out += text[i];
        }
    }
    return true;
}

// Whether `text` begins with `prefix`; the rest after it in `rest`.
bool begins_with(const std::string& text, const std::string& prefix, std::string* rest = nullptr)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (rest)
        *rest = text.substr(prefix.size());
    return true;
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `text` is prefix, a value, suffix: the value between them.
bool value_between(const std::string& text, const std::string& prefix, const std::string& suffix,
                   std::string* value)
{
    if (text.size() < prefix.size() + suffix.size() || !begins_with(text, prefix) || !ends_with(text, suffix))
        return false;
    *value = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return true;
}

// A line's message format (module_log_lines.h) cut at its conversions ("%d"
// and "%s", the only ones the module's lines hold): the texts before,
// between and after them. "tokenlen=[%d] token=[%s]" gives "tokenlen=[",
// "] token=[" and "]".
std::vector<std::string> format_pieces(const char* format)
{
    std::vector<std::string> pieces(1);
    for (const char* c = format; *c; ++c) {
        if (c[0] == '%' && (c[1] == 'd' || c[1] == 's')) {
            pieces.emplace_back();
            ++c;
        } else {
            pieces.back() += *c;
        }
    }
    return pieces;
}

// The pieces of each line that carries values, the way the module writes it.
struct line_pieces {
    std::vector<std::string> max_life, min_version_unknown, accepted, refused;
    std::vector<std::string> check_entry, no_public_key, below_3_0_refused, previous_key, previous_public_key;
    std::vector<std::string> token_shown, token_data;
};

const line_pieces& module_line_pieces()
{
    static const line_pieces pieces{
        format_pieces(MODULE_LINE_MAX_LIFE),          format_pieces(MODULE_LINE_MIN_VERSION_UNKNOWN),
        format_pieces(MODULE_LINE_ACCEPTED),          format_pieces(MODULE_LINE_REFUSED),
        format_pieces(MODULE_LINE_CHECK_ENTRY),       format_pieces(MODULE_LINE_NO_PUBLIC_KEY),
        format_pieces(MODULE_LINE_BELOW_3_0_REFUSED), format_pieces(MODULE_LINE_PREVIOUS_KEY),
        format_pieces(MODULE_LINE_PREVIOUS_PUBLIC_KEY), format_pieces(MODULE_LINE_TOKEN_SHOWN),
        format_pieces(MODULE_LINE_TOKEN_DATA)};
    return pieces;
}

enum outcome { OUTCOME_NONE, OUTCOME_ACCEPTED, OUTCOME_REFUSED };

// What the log says of one logon, line by line.
struct logon {
    std::size_t line;  // of its "Request received."
    std::string stamp;
    bool have_max_life;
    std::int32_t max_life;
    bool bad_min_version;
    bool user_conversion, password_conversion;
    bool checked;  // the check's entry line
    std::string login;  // as logged (escaped)
    std::string check_stamp;
    bool key_problem;
    bool have_tokenlen;
    std::int32_t tokenlen;
    bool no_token;  // the password gave nothing to parse: "tokenlen=[0] token=[(null)]"
    bool have_token_line, parsed;
    std::string version, user;  // as logged (escaped)
    std::int32_t ctime;
    bool previous_used;
    bool seal_broken;    // a 2.0 token whose seal does not hold under the gateway's key
    bool signature_bad;  // 3.0: the signature does not verify under the public key
    // The gateway's minimum format, as the lines of a token refused below
    // it name it (the highest of them); 1.0, the default, when none did.
    token_format min_format;
    outcome result;
    std::size_t not_understood;  // lines inside the logon that the module does not write
};

logon new_logon(std::size_t line, const std::string& stamp)
{
    logon l{};
    l.line = line;
    l.stamp = stamp;
    l.check_stamp = stamp;
    return l;
}

// Reads one line of a logon into what is known of it; false when it is no
// line of the module's.
bool read_logon_line(logon& l, const module_line& m)
{
    const line_pieces& p = module_line_pieces();
    const std::string& text = m.message;
    std::string value;
    if (m.function == MODULE_LOG_SUBMIT) {
        if (value_between(text, p.max_life[0], p.max_life[1], &value))
            return (l.have_max_life = parse_int32(value, &l.max_life));
        if (value_between(text, p.min_version_unknown[0], p.min_version_unknown[1], &value))
            return (l.bad_min_version = true);
        if (text == MODULE_LINE_USER_NOT_CONVERTED)
            return (l.user_conversion = true);
        if (text == MODULE_LINE_PASSWORD_NOT_CONVERTED)
            return (l.password_conversion = true);
        if (begins_with(text, p.accepted[0])) {
            l.result = OUTCOME_ACCEPTED;
            return true;
        }
        if (begins_with(text, p.refused[0])) {
            l.result = OUTCOME_REFUSED;
            return true;
        }
        return false;
    }
    if (m.function == MODULE_LOG_CHECK) {
        if (value_between(text, p.check_entry[0], p.check_entry[1], &l.login)) {
            l.check_stamp = m.stamp;
            return (l.checked = true);
        }
        if (text == MODULE_LINE_NO_KEY || begins_with(text, p.no_public_key[0]))
            return (l.key_problem = true);
        if (text == MODULE_LINE_BAD_SIGNATURE)
            return (l.signature_bad = true);
        if (value_between(text, p.below_3_0_refused[0], p.below_3_0_refused[1], &value)) {
            l.min_format = TOKEN_FORMAT_3_0;
            return true;
        }
        if (begins_with(text, p.previous_public_key[0]))
            return (l.previous_used = true);
        // "tokenlen=[N] token=[T]": N before the first "] token=[".
        if (begins_with(text, p.token_shown[0], &value)) {
            const std::size_t close = value.find(p.token_shown[1]);
            l.have_tokenlen = close != std::string::npos && ends_with(value, p.token_shown[2]) &&
                              parse_int32(value.substr(0, close), &l.tokenlen) && l.tokenlen >= 0;
            l.no_token = l.have_tokenlen && l.tokenlen == 0 &&
                         value.substr(close) == p.token_shown[1] + MODULE_TOKEN_NONE_SHOWN + p.token_shown[2];
            return l.have_tokenlen;
        }
        if (text == MODULE_LINE_VERSION_1_0_REFUSED) {
            l.min_format = std::max(l.min_format, TOKEN_FORMAT_2_0);
            return true;
        }
        if (text == MODULE_LINE_BROKEN_SEAL)
            return (l.seal_broken = true);
        if (begins_with(text, p.previous_key[0]))
            return (l.previous_used = true);
        return false;
    }
    if (m.function == MODULE_LOG_GET_TOKEN) {
        if (text == MODULE_LINE_NOT_PARSED) {
            l.have_token_line = true;
            l.parsed = false;
            return true;
        }
        // "version=V user=U ctime=C": C after the last " ctime=", V before
        // the first " user=" (a version has at most 9 bytes).
        if (begins_with(text, p.token_data[0], &value)) {
            const std::string& user_is = p.token_data[1];
            const std::string& ctime_is = p.token_data[2];
            const std::size_t c = value.rfind(ctime_is);
            const std::size_t u = value.find(user_is);
            if (c == std::string::npos || u == std::string::npos || u > c ||
                !parse_int32(value.substr(c + ctime_is.size()), &l.ctime) || l.ctime == 0)
                return false;
            l.version = value.substr(0, u);
            l.user = value.substr(u + user_is.size(), c - u - user_is.size());
            l.have_token_line = l.parsed = true;
            return true;
        }
    }
    return false;
}

// The codes beyond the reasons' names, shared with the module's central log (auth_check.h).
const char* const NO_TOKEN = AUTH_CODE_NO_TOKEN;
const char* const NOT_CHECKED = AUTH_CODE_NOT_CHECKED;
const char* const UNDETERMINED = AUTH_CODE_UNDETERMINED;

struct verdict {
    std::string verdict;  // accepted, refused, unknown
    std::string code;
    std::string text;
    std::string fix;
    std::vector<std::string> warnings;
    bool have_age;
    std::int32_t age;
};

// What to do about a verdict. The install files are named as layout.h
// names them; the key files in a key-info command by their names alone
// (path_beside a folder of none).
std::string fix_for(const std::string& code, const logon& l, const verdict& v)
{
    const std::string age = v.have_age ? std::to_string(v.age < 0 ? -static_cast<std::int64_t>(v.age) : v.age) : "?";
    if (code == auth_reason_name(AUTH_ACCEPTED))
        return "none";
    if (code == NO_TOKEN)
        return "most often the CGI issued no token and posted NULL: its log (" + std::string(LAYOUT_LOG_FILE) +
               " on the CGI host) at this time says why: \"Unable to open shared encryption key.\" (tarvolin_admin key-info --reader "
               "with the CGI's account), \"could not read the Kelvandrix user name.\" (the proxy's ZQ-User), or a "
               "\"no token issued\" line; if the CGI log shows a token issued then, the token was cut short or "
               "changed on the way";
    if (code == auth_reason_name(AUTH_KEY_UNUSABLE))
        return "the gateway cannot load its key file: tarvolin_admin key-info --reader with the gateway's account, "
               "on the gateway host";
    if (code == auth_reason_name(AUTH_NOT_A_TOKEN))
        return l.have_tokenlen && l.tokenlen > 0
                   ? "the token was made under another key: compare the key check value of tarvolin_admin key-info "
                     "on the CGI host and on the gateway host, and copy the one key to both"
                   : "the posted text is not a whole token: an empty password, or a token cut short or changed on "
                     "the way";
    if (code == auth_reason_name(AUTH_SEAL_BROKEN))
        return "compare the key check values of tarvolin_admin key-info on the CGI host and on the gateway host: "
               "if they differ, copy the one key to both; if they agree, the 2.0 token was changed or cut short on "
               "the way";
    if (code == auth_reason_name(AUTH_OTHER_USER))
        return "the logon user is not the one the token names: the gateway's logon must take the posted ~login "
               "unchanged";
    if (code == auth_reason_name(AUTH_WRONG_VERSION))
        return "the version inside the token is not the one of its format (1.0, 2.0 or 3.0): it was not issued by "
               "tarvolin_cgi";
    if (code == auth_reason_name(AUTH_BAD_SIGNATURE))
        return "the 3.0 token was changed or cut short on the way, or signed under another key: compare the public "
               "key check values of tarvolin_admin key-info " + path_beside(std::string(), LAYOUT_SIGN_KEY_FILE) +
               " on the CGI host and key-info " + path_beside(std::string(), LAYOUT_PUBLIC_KEY_FILE) +
               " on the gateway host";
    if (code == auth_reason_name(AUTH_BELOW_SIGNED_VERSION) && l.min_format == TOKEN_FORMAT_3_0)
        return "the gateway takes only 3.0 tokens (~kx_auth_token_min_version=3.0): set token_version = 3.0 in " +
               std::string(LAYOUT_SETTINGS_FILE) + " on every CGI host, with its signing key " +
               LAYOUT_SIGN_KEY_FILE;
    if (code == auth_reason_name(AUTH_BELOW_MIN_VERSION))
        return "the gateway takes only 2.0 tokens (~kx_auth_token_min_version=2.0): set token_version = 2.0 in " +
               std::string(LAYOUT_SETTINGS_FILE) + " on every CGI host";
    if (code == auth_reason_name(AUTH_TOO_OLD))
        return "the token reached the gateway " + age +
               " seconds after it was issued: a logon page posted late or again (start over at the proxy), or the "
               "CGI host's clock runs behind the gateway's (or the gateway's ahead): NTP on both; a larger "
               "~kx_auth_token_max_life only if needed";
    if (code == auth_reason_name(AUTH_IN_FUTURE))
        return "the token was issued " + age +
               " seconds after the gateway's time: the CGI host's clock runs ahead of the gateway's (or the "
               "gateway's behind): NTP on both";
    if (code == auth_reason_name(AUTH_TEXT_TOO_LONG))
        return l.user_conversion ? "user names of up to 168 bytes (157 with 2.0 tokens), in characters of the "
                                   "gateway's code page, can log on"
                                 : "user names of up to 168 bytes (157 with 2.0 tokens) can log on";
    if (code == NOT_CHECKED)
        return l.bad_min_version ? "set ~kx_auth_token_min_version to 1.0 or 2.0, or remove it"
                                 : "none in the log: the host asked the module not to check this logon, or the log "
                                   "ends here";
    return "decode the token with tarvolin_admin decode on the gateway host if you have it";
}

// The verdict, decided again from the log's lines. What the module's
// comparisons decide comes from auth_judge, fed with the log's facts.
verdict verdict_from_lines(const logon& l, const std::optional<int>& offset)
{
    verdict v{};
    v.verdict = l.result == OUTCOME_ACCEPTED ? "accepted" : l.result == OUTCOME_REFUSED ? "refused" : "unknown";
    auto set = [&](const std::string& code, const std::string& text) {
        v.code = code;
        v.text = text;
    };
    if (!l.checked) {
        // These lines end the call, which refuses.
        if (l.user_conversion || l.password_conversion || l.bad_min_version)
            v.verdict = "refused";
        if (l.user_conversion)
            set(auth_reason_name(AUTH_TEXT_TOO_LONG), "the user name could not be converted: longer than 254 "
                                                      "bytes, or a character outside the gateway's code page");
        else if (l.password_conversion)
            set(auth_reason_name(AUTH_TEXT_TOO_LONG), "the token is longer than 254 bytes");
        else if (l.bad_min_version)
            set(NOT_CHECKED, "~kx_auth_token_min_version is not 1.0, 2.0 or 3.0: every logon is refused");
        else if (l.result == OUTCOME_NONE)
            set(NOT_CHECKED, "the log holds no check of this logon");
        else
            set(UNDETERMINED, "the log holds a result but no check");
        return v;
    }
    if (l.key_problem) {
        set(auth_reason_name(AUTH_KEY_UNUSABLE), auth_reason_text(AUTH_KEY_UNUSABLE));
        return v;
    }
    if (l.min_format == TOKEN_FORMAT_3_0) {
        set(auth_reason_name(AUTH_BELOW_SIGNED_VERSION), auth_reason_text(AUTH_BELOW_SIGNED_VERSION));
        return v;
    }
    if (l.signature_bad && !l.previous_used) {
        set(auth_reason_name(AUTH_BAD_SIGNATURE), auth_reason_text(AUTH_BAD_SIGNATURE));
        return v;
    }
    // A 2.0 token whose seal does not hold says so in a line of its own.
    if (l.seal_broken && !l.previous_used) {
        set(auth_reason_name(AUTH_SEAL_BROKEN), auth_reason_text(AUTH_SEAL_BROKEN));
        return v;
    }
    // The module's lines are the same for the CGI's "NULL" and a token cut
    // to no whole block; NULL is by far the most common, and its fix is in
    // the CGI's log.
    if (l.no_token && !l.previous_used) {
        set(NO_TOKEN, "nothing to decipher: the CGI's NULL placeholder, or a token cut short or changed");
        return v;
    }
    if (l.previous_used) {
        set(auth_reason_name(AUTH_ACCEPTED), "accepted under the previous key, during a rotation");
        return v;
    }
    std::string login, user, version;
    std::int64_t at = 0;
    stamp_fields fields{};
    const bool placed = parse_stamp(l.check_stamp, &fields) && stamp_utc(fields, offset, &at);
    if (!l.have_token_line || !l.have_max_life || !placed || !unescape(l.login, &login) ||
        !unescape(l.user, &user) || !unescape(l.version, &version) || user.size() >= TOKEN_USER_SIZE ||
        version.size() >= TOKEN_VERSION_SIZE) {
        set(UNDETERMINED, "the log lacks the lines the verdict rests on");
        return v;
    }
    TokenData token{};
    std::memcpy(token.version, version.data(), version.size());
    std::memcpy(token.user, user.data(), user.size());
    token.ctime = l.ctime;
    // Read as the module read it: a token whose fields begin "2.0" was
    // opened by its seal, one whose fields begin "3.0" by its signature.
    const auth_evidence evidence{token_format_named(version).value_or(TOKEN_FORMAT_1_0), false, l.parsed, &token};
    // The previous key's life plays no part in the comparisons.
    const auth_policy policy{l.max_life, AUTH_PREVIOUS_KEY_LIFE, l.min_format};
    const std::int32_t now = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(at)));
    auth_reason reason = auth_judge(login.c_str(), evidence, now, policy, &v.age);
    v.have_age = l.parsed;
    const auto agrees = [&](auth_reason r) {
        return l.result == OUTCOME_NONE || (r == AUTH_ACCEPTED) == (l.result == OUTCOME_ACCEPTED);
    };
    // The module reads its clock before it writes the line: up to a second
    // earlier than the stamp says.
    if (!agrees(reason)) {
        std::int32_t earlier_age = 0;
        const auth_reason earlier =
            auth_judge(login.c_str(), evidence, static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - 1u),
                       policy, &earlier_age);
        if (agrees(earlier)) {
            reason = earlier;
            v.age = earlier_age;
        }
    }
    if (agrees(reason)) {
        set(auth_reason_name(reason), auth_reason_text(reason));
        if (l.result == OUTCOME_NONE)
            v.warnings.push_back("the log ends before this logon's result: the verdict is the one its lines give");
    } else if (reason == AUTH_TOO_OLD || reason == AUTH_IN_FUTURE || reason == AUTH_ACCEPTED) {
        // Only the age can differ from the module's: the stamps were read
        // with another offset than the gateway's.
        if (l.result == OUTCOME_ACCEPTED)
            set(auth_reason_name(AUTH_ACCEPTED), auth_reason_text(AUTH_ACCEPTED));
        else
            set(UNDETERMINED, "refused, although by these time stamps the token is within the maximum age");
        v.warnings.push_back("the age by these time stamps disagrees with the module's verdict: give the gateway's "
                             "UTC offset with --utc-offset");
    } else {
        set(UNDETERMINED, "the log's lines contradict its result");
    }
    return v;
}

std::string clock_words(std::int32_t age)
{
    if (age >= 0)
        return "the gateway's clock is " + std::to_string(age) + " seconds past the token's issue time";
    return "the token's issue time is " + std::to_string(-static_cast<std::int64_t>(age)) +
           " seconds ahead of the gateway's clock";
}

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
    if (l.have_max_life)
        r.add_number("max_life", "maximum age (seconds)", l.max_life);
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

}  // namespace

bool parse_utc_offset(const std::string& text, int* seconds)
{
    int hours = 0, minutes = 0;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' || !digits(text, 1, 2, &hours) ||
        !digits(text, 4, 2, &minutes) || hours > 14 || minutes > 59)
        return false;
    *seconds = (text[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool parse_since(const std::string& text, const std::optional<int>& utc_offset, std::int64_t* seconds)
{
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

namespace {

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

// What the first bytes of a compressed file say it is; null for others.
const char* compressed(const char* data, std::size_t size)
{
    const auto begins = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
    if (begins("\x1f\x8b", 2))
        return "gzip-compressed";
    if (begins("BZh", 3))
        return "bzip2-compressed";
    if (begins("\xfd" "7zXZ\0", 6))
        return "xz-compressed";
    if (begins("\x28\xb5\x2f\xfd", 4))
        return "zstd-compressed";
    return nullptr;
}

}  // namespace

int explain_log(const explain_request& q, std::string& out, std::string& err, admin_flush flush)
{
    const bool from_stdin = q.path == "-";
    const std::string name = from_stdin ? std::string("standard input") : log_value(q.path);
    std::FILE* file = nullptr;
    if (from_stdin) {
        plat_stdin_binary();
        file = stdin;
    } else {
        file = plat_open_regular_binary(q.path.c_str());
    }
    if (!file) {
        err += "tarvolin_admin: the log " + name + " cannot be read (missing, no right to read it, or "
               "not a regular file)\n";
        return 1;
    }
    const bool filtered = q.since || q.user || q.refused;
    // The logon whose lines are still coming; each one is reported when the
    // next begins or the log ends.
    std::optional<logon> current;
    std::size_t number = 0, foreign = 0, long_lines = 0, logons = 0, shown_logons = 0;
    bool stopped = false;
    const auto report_current = [&]() {
        if (!current)
            return;
        ++logons;
        const report r = logon_report(*current, logons, q.utc_offset);
        if (shown(q, *current, r)) {
            if (q.json)
                out += (shown_logons ? ",\n " : "[") + render_json(r);
            else if (q.json_lines)
                out += render_json(r) + "\n";
            else
                out += (shown_logons ? "\n" : "") + render_text(r);
            ++shown_logons;
        }
        current.reset();
        // A log piped in may still be growing: each logon goes out at once.
        // From a file, a few at a time.
        if (flush && (from_stdin || out.size() >= 65536) && !out.empty() && !flush(out))
            stopped = true;
    };
    std::string line;
    bool too_long = false;
    // One line at a time, at most MODULE_LINE_MAX bytes of it kept.
    const auto end_line = [&]() {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        module_line m;
        stamp_fields fields{};
        if (too_long) {
            ++long_lines;
        } else if (!parse_line(line, &m) || !parse_stamp(m.stamp, &fields)) {
            ++foreign;
        } else if (m.function == MODULE_LOG_SUBMIT && m.message == MODULE_LINE_REQUEST) {
            report_current();
            current = new_logon(number, m.stamp);
        } else if (!current || !read_logon_line(*current, m)) {
            ++(current ? current->not_understood : foreign);
        }
        line.clear();
        too_long = false;
    };
    std::vector<char> chunk(65536);
    long got = 0;
    bool first = true, zero_byte = false;
    while (!stopped && (got = plat_read_some(file, chunk.data(), chunk.size())) > 0) {
        const std::size_t n = static_cast<std::size_t>(got);
        // A compressed log is refused before anything is said of it; a log
        // the module wrote holds no zero byte (it escapes every control
        // character), so a file with one and no logon is not a log at all.
        if (first) {
            first = false;
            if (const char* what = compressed(chunk.data(), n)) {
                if (!from_stdin)
                    std::fclose(file);
                err += "tarvolin_admin: " + name + " is " + what + ", not a log: zcat, bzcat, xzcat or zstdcat "
                       "it into tarvolin_admin explain -\n";
                return 1;
            }
        }
        zero_byte = zero_byte || std::memchr(chunk.data(), 0, n) != nullptr;
        for (std::size_t i = 0; i < n;) {
            const char* at = static_cast<const char*>(std::memchr(chunk.data() + i, '\n', n - i));
            const std::size_t end = at ? static_cast<std::size_t>(at - chunk.data()) : n;
            const std::size_t room = MODULE_LINE_MAX - line.size();
            line.append(chunk.data() + i, std::min(room, end - i));
            too_long = too_long || end - i > room;
            if (at)
                end_line();
            i = end + 1;
        }
    }
    const bool failed = got < 0;
    if (!from_stdin)
        std::fclose(file);
    if (stopped)
        return 1;
    if (!line.empty() || too_long)
        end_line();
    report_current();
    if (failed) {
        err += "tarvolin_admin: reading the log " + name + " failed\n";
        return 1;
    }
    if (!logons && zero_byte) {
        err += "tarvolin_admin: " + name + " is binary (it holds zero bytes), not a log\n";
        return 1;
    }
    if (q.json) {
        out += (shown_logons ? "" : "[") + std::string("]\n");
    } else if (!q.json_lines) {
        out += (shown_logons ? "\n" : "") + std::to_string(filtered ? shown_logons : logons) + " logons" +
               (filtered ? " of " + std::to_string(logons) + " shown" : std::string()) + "; time stamps read as " +
               offset_words(q.utc_offset) + "\n";
        if (foreign || long_lines)
            out += std::to_string(foreign + long_lines) + " lines skipped: not written by the gateway module" +
                   (long_lines ? " (" + std::to_string(long_lines) + " longer than any of its lines)" : "") + "\n";
    }
    if (!logons) {
        err += "tarvolin_admin: " + name + " holds no logon of the gateway module (no \"" +
               std::string(MODULE_LINE_REQUEST) + "\" line)\n";
        return 1;
    }
    return 0;
}
