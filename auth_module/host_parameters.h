// The gateway module's host parameters, in one table, the way an nginx
// module keeps its directives: a row for each parameter, with its name, how
// its value is read, where the value goes, and what the module's log shows
// of it. Every part that knows the parameters reads the rows: the module
// looks each one up at every logon (entry_points.cpp), tarvolin_admin
// explain reads their lines back from a log and judges the logon under the
// values it finds (admin/explain_lines.cpp), and the fuzz target's host
// answers each of them (fuzz/fuzz_submit.cpp).
//
// A new parameter is a member of auth_policy, with its default, and a row of
// HOST_PARAMETERS, plus the code that uses its value: the module then looks
// it up, refuses a logon whose value does not convert, and logs it as its
// row says; explain reads the line back into the policy it judges the logon
// under and shows the value; the fuzz target's host sets it from its input,
// and the target's reference reads and logs it as the row says (what the
// value does to a logon is for the reference of its use to say). A row that
// does not hold together (a line whose conversion is not its value's, a
// reading of another type than its member) fails a static_assert.
//
// The rows' lines are lines of the module's log like those of
// module_log_lines.h: a text changed here changes the log of every gateway,
// and what explain reads in it.
#ifndef TARVOLIN_HOST_PARAMETERS_H
#define TARVOLIN_HOST_PARAMETERS_H

#include "token_format.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

// For how long after a rotation the previous key is honoured, in seconds:
// time for a rotation by hand across a handful of hosts. The host
// parameter ~kx_previous_key_life (minutes) may shorten it, never lengthen.
enum { AUTH_PREVIOUS_KEY_LIFE = 3600 };

// The maximum token age, in seconds, until the host sets another.
enum { AUTH_DEFAULT_MAX_LIFE = 300 };

// What the host's parameters set for one logon, a member for each row of
// HOST_PARAMETERS: where the logon's lines go, and what its check applies.
// A member's initialiser is the value without the parameter.
struct auth_policy {
    bool central_log = false;                             // a line in the central log for the logon
    std::optional<std::string> log_path;                  // the module's log; no log without it
    std::int32_t max_life = AUTH_DEFAULT_MAX_LIFE;        // the maximum token age in seconds
    std::int32_t previous_life = AUTH_PREVIOUS_KEY_LIFE;  // how long the previous key is honoured after its
                                                          // rotation, in seconds
    token_format min_format = TOKEN_FORMAT_1_0;           // the oldest format accepted; 1.0: every format
    // What binds the 3.1 tokens the gateway takes (each of the two, once
    // set, makes it take 3.1 tokens alone: auth_min_format).
    std::optional<std::string> audiences;     // the junction paths a 3.1 token's audience must be one of, as a
                                              // comma-separated list (audience_list)
    std::optional<std::string> replay_store;  // the replay store that takes each 3.1 token once (replay_store.h)
};

// The types of the members a parameter sets.
enum host_type {
    HOST_TYPE_FLAG,    // bool
    HOST_TYPE_TEXT,    // std::optional<std::string>: nothing while the host does not set it
    HOST_TYPE_NUMBER,  // std::int32_t
    HOST_TYPE_FORMAT,  // token_format
};

// How the module reads a parameter the host sets. Its value is first
// converted to the gateway's code page, into at most 254 bytes; one that
// does not convert refuses the logon, except for a switch.
enum host_reading {
    HOST_SWITCH,           // flag: on for "1" alone; off for any other value, and for one that does not convert
    HOST_LOG_FILE,         // text: the path of the module's log, opened at once for this logon's lines; a log
                           // that does not open refuses the logon
    HOST_TEXT,             // text: as it is (a path, a list)
    HOST_MINUTES,          // number: whole minutes, as seconds (max_life_seconds)
    HOST_MINUTES_AT_MOST,  // number: the same, but never more than the member's default: the host may only
                           // shorten it
    HOST_NUMBER,           // number: a decimal number (white space, an optional sign, the digits up to the
                           // first non-digit; 0 without digits), held to -2147483647..2147483647
    HOST_TOKEN_FORMAT,     // format: a format's version (token_format_named); any other value refuses the
                           // logon, with the row's refusal line
};

// The type of the member a reading sets.
constexpr host_type host_reading_type(host_reading reading)
{
    switch (reading) {
    case HOST_SWITCH: return HOST_TYPE_FLAG;
    case HOST_LOG_FILE:
    case HOST_TEXT: return HOST_TYPE_TEXT;
    case HOST_MINUTES:
    case HOST_MINUTES_AT_MOST:
    case HOST_NUMBER: return HOST_TYPE_NUMBER;
    case HOST_TOKEN_FORMAT: return HOST_TYPE_FORMAT;
    }
    return HOST_TYPE_FLAG;
}

// Whether a reading refuses some values that convert (and so needs a
// refusal line).
constexpr bool host_reading_refuses(host_reading reading)
{
    switch (reading) {
    case HOST_TOKEN_FORMAT: return true;
    case HOST_SWITCH:
    case HOST_LOG_FILE:
    case HOST_TEXT:
    case HOST_MINUTES:
    case HOST_MINUTES_AT_MOST:
    case HOST_NUMBER: return false;
    }
    return false;
}

// The member of auth_policy a row sets: the one pointer of its type, the
// others null. host_member_of picks it by the member's type.
struct host_member {
    bool auth_policy::*flag;
    std::optional<std::string> auth_policy::*text;
    std::int32_t auth_policy::*number;
    token_format auth_policy::*format;
};

constexpr host_member host_member_of(bool auth_policy::*m)
{
    return host_member{m, nullptr, nullptr, nullptr};
}
constexpr host_member host_member_of(std::optional<std::string> auth_policy::*m)
{
    return host_member{nullptr, m, nullptr, nullptr};
}
constexpr host_member host_member_of(std::int32_t auth_policy::*m)
{
    return host_member{nullptr, nullptr, m, nullptr};
}
constexpr host_member host_member_of(token_format auth_policy::*m)
{
    return host_member{nullptr, nullptr, nullptr, m};
}

// When the module's log shows a parameter's value.
enum host_logged {
    HOST_NOT_LOGGED,
    HOST_LOGGED_ALWAYS,    // on every logon, set or not: explain decides no verdict on a logon without its line
    HOST_LOGGED_WHEN_SET,  // on a logon the host sets it for: a logon without the line had the default (so the
                           // logs of gateways from before the parameter read as they did)
};

// What the log shows of a parameter's value: XGDKExtSubmit's line, after
// "Request received." and in the table's order, with one conversion, "%d"
// for a flag (0 or 1) or a number, "%s" for a text (escaped, log_value) or
// a format's version; and explain's key and words for it in its report.
struct host_shown {
    host_logged when;
    const char* line;
    const char* fact;
    const char* fact_words;
};

// For a reading that refuses some values: XGDKExtSubmit's line for a
// refused value, after the value lines, with one "%s", the value as the host
// gave it (escaped); and explain's words for the logon, which the module
// did not check, and what to do.
struct host_refusal {
    const char* line;
    const char* reason;
    const char* fix;
};

struct host_parameter {
    const char* name;  // as the host knows it (ASCII)
    host_reading reading;
    host_member member;
    // Null for a value of one logon. Otherwise the number is kept here,
    // module-wide: what a host last set it to is the value of every later
    // logon without the parameter, in any thread.
    std::atomic<std::int32_t>* kept;
    host_shown shown;      // {} when not logged
    host_refusal refused;  // {} for a reading that refuses nothing
};

// ~kx_auth_token_max_life as last set, AUTH_DEFAULT_MAX_LIFE before.
extern std::atomic<std::int32_t> host_kept_max_life;

inline constexpr host_parameter HOST_PARAMETERS[] = {
    // The central log's line for each logon (central_log.h): on for "1".
    {"~kx_syslog", HOST_SWITCH, host_member_of(&auth_policy::central_log), nullptr, {}, {}},
    {"~kx_debuglogfilename", HOST_LOG_FILE, host_member_of(&auth_policy::log_path), nullptr, {}, {}},
    {"~kx_auth_token_max_life", HOST_MINUTES, host_member_of(&auth_policy::max_life), &host_kept_max_life,
     {HOST_LOGGED_ALWAYS, "Auth Token Max life set to: %d seconds.", "max_life", "maximum age (seconds)"},
     {}},
    // Without it the built-in hour, and nothing of the logon changes.
    {"~kx_previous_key_life", HOST_MINUTES_AT_MOST, host_member_of(&auth_policy::previous_life), nullptr, {}, {}},
    // Without it every format; "2.0" refuses the 1.0 tokens, whose blocks
    // can be spliced; "3.0" refuses both formats that the gateway's own key
    // can make. The refusal's line and explain's fix name the versions as
    // they did before 3.0: stored logs and the scripts that read explain
    // hold them so.
    {"~kx_auth_token_min_version", HOST_TOKEN_FORMAT, host_member_of(&auth_policy::min_format), nullptr, {},
     {"~kx_auth_token_min_version [%s] is neither 1.0 nor 2.0; logon refused.",
      "~kx_auth_token_min_version is not 1.0, 2.0 or 3.0: every logon is refused",
      "set ~kx_auth_token_min_version to 1.0 or 2.0, or remove it"}},
    // 3.1: the junction paths of this gateway, and its replay store. Off
    // until set; their refusals have lines of their own (module_log_lines.h).
    {"~kx_auth_token_audience", HOST_TEXT, host_member_of(&auth_policy::audiences), nullptr, {}, {}},
    {"~kx_auth_token_single_use", HOST_TEXT, host_member_of(&auth_policy::replay_store), nullptr, {}, {}},
};
inline constexpr std::size_t HOST_PARAMETER_COUNT = std::size(HOST_PARAMETERS);

// Room for a row's name as the host's UTF-16 text, terminator included.
enum { HOST_NAME_SIZE = 64 };

// The row's name in UTF-16, as the host's lookup takes it.
void host_parameter_wide_name(const host_parameter& row, char16_t (&out)[HOST_NAME_SIZE]);

// The maximum age in seconds for the ~kx_auth_token_max_life text `minutes`
// (HOST_MINUTES: white space, an optional sign, the digits up to the first
// non-digit; 0 without digits). An age past what signed 32-bit seconds hold
// is that largest (or smallest) value, never a wrapped one.
std::int32_t max_life_seconds(const char* minutes);

// HOST_NUMBER's reading of `text`.
std::int32_t host_number(const char* text);

// ---- What holds every row together, checked as the table is compiled ----

namespace host_parameters_check {

constexpr bool same(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// The one conversion of a line: 'd' or 's'; 0 for none, for several, and
// for a "%" of anything else.
constexpr char one_conversion(const char* line)
{
    char found = 0;
    int count = 0;
    for (const char* c = line; *c; ++c) {
        if (*c != '%')
            continue;
        if (c[1] != 'd' && c[1] != 's')
            return 0;
        found = c[1];
        ++count;
        ++c;
    }
    return count == 1 ? found : 0;
}

constexpr bool member_is(const host_member& m, host_type type)
{
    const int set = (m.flag != nullptr) + (m.text != nullptr) + (m.number != nullptr) + (m.format != nullptr);
    switch (type) {
    case HOST_TYPE_FLAG: return set == 1 && m.flag != nullptr;
    case HOST_TYPE_TEXT: return set == 1 && m.text != nullptr;
    case HOST_TYPE_NUMBER: return set == 1 && m.number != nullptr;
    case HOST_TYPE_FORMAT: return set == 1 && m.format != nullptr;
    }
    return false;
}

constexpr char conversion_of(host_type type)
{
    switch (type) {
    case HOST_TYPE_FLAG:
    case HOST_TYPE_NUMBER: return 'd';
    case HOST_TYPE_TEXT:
    case HOST_TYPE_FORMAT: return 's';
    }
    return 0;
}

constexpr bool name_holds(const char* name)
{
    if (!name || name[0] != '~')
        return false;
    std::size_t n = 0;
    for (; name[n]; ++n)
        if (name[n] <= ' ' || name[n] > '~')
            return false;
    return n + 1 <= HOST_NAME_SIZE;
}

// Whether a row's kept store goes with its reading (numbers alone keep one).
// GCC cannot compare a global's address with null in a constant expression
// under AddressSanitizer: that build leaves this check to the others.
constexpr bool kept_holds(const host_parameter& p, host_type type)
{
#if defined(__SANITIZE_ADDRESS__)
    return (void)p, (void)type, true;
#else
    return !p.kept || type == HOST_TYPE_NUMBER;
#endif
}

constexpr bool row_holds(const host_parameter& p)
{
    const host_type type = host_reading_type(p.reading);
    const bool shown = p.shown.when != HOST_NOT_LOGGED;
    const bool refuses = host_reading_refuses(p.reading);
    return name_holds(p.name) && member_is(p.member, type) && kept_holds(p, type) &&
           (shown ? p.shown.line && one_conversion(p.shown.line) == conversion_of(type) && p.shown.fact &&
                        p.shown.fact_words
                  : !p.shown.line && !p.shown.fact && !p.shown.fact_words) &&
           (refuses ? p.refused.line && one_conversion(p.refused.line) == 's' && p.refused.reason && p.refused.fix
                    : !p.refused.line && !p.refused.reason && !p.refused.fix);
}

// The first row that does not hold together, or HOST_PARAMETER_COUNT.
constexpr std::size_t first_row_not_holding()
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
        if (!row_holds(HOST_PARAMETERS[i]))
            return i;
    return HOST_PARAMETER_COUNT;
}

constexpr bool names_differ()
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (same(HOST_PARAMETERS[i].name, HOST_PARAMETERS[j].name))
                return false;
    return true;
}

constexpr std::size_t log_files()
{
    std::size_t n = 0;
    for (const host_parameter& p : HOST_PARAMETERS)
        n += p.reading == HOST_LOG_FILE;
    return n;
}

// Fails to compile for a row that does not hold together, the compiler
// naming it: "with bad_row = N", N its index.
template <std::size_t bad_row>
constexpr bool every_row_holds()
{
    static_assert(bad_row == HOST_PARAMETER_COUNT,
                  "the row bad_row of HOST_PARAMETERS does not hold together: its name, member, lines or kept "
                  "number do not go with its reading");
    return true;
}

}  // namespace host_parameters_check

static_assert(host_parameters_check::every_row_holds<host_parameters_check::first_row_not_holding()>(), "");
static_assert(host_parameters_check::names_differ(), "two rows of HOST_PARAMETERS share a name");
static_assert(host_parameters_check::log_files() == 1, "a logon has one log: one row HOST_LOG_FILE");

#endif
