// What the files of tarvolin_admin explain share: a line of the module's
// log and its time stamp read, what the log says of one logon, and the
// verdict decided again from it.
#ifndef TARVOLIN_ADMIN_EXPLAIN_LOGON_H
#define TARVOLIN_ADMIN_EXPLAIN_LOGON_H

#include "explain.h"
#include "host_parameters.h"
#include "report.h"
#include "token_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A time stamp "Www Mmm dd hh:mm:ss yyyy", as its fields.
struct stamp_fields {
    int year, month, day, hour, minute, second;
};

// "Www Mmm dd hh:mm:ss yyyy" as its fields; false for anything else.
bool parse_stamp(const std::string& s, stamp_fields* t);

// The stamp as seconds since 1970 UTC: with the gateway's offset, or read in
// this host's time zone. False when this host cannot place it.
bool stamp_utc(const stamp_fields& t, const std::optional<int>& offset, std::int64_t* out);

// One line of the log: "[stamp] function(): message".
struct module_line {
    std::string stamp;
    std::string function;
    std::string message;
};

bool parse_line(const std::string& line, module_line* out);

// log_value undone: "\xNN" (upper-case hex) back to its byte. False when the
// result would hold a zero byte, which no logged text can.
bool unescape(const std::string& text, std::string* out);

enum outcome { OUTCOME_NONE, OUTCOME_ACCEPTED, OUTCOME_REFUSED };

// What the log says of one logon, line by line.
struct logon {
    std::size_t line;  // of its "Request received."
    std::string stamp;
    // The host's parameters as the log shows them (host_parameters.h): the
    // value of each whose line was read (`logged`), the default of the
    // others. The minimum format is also as the lines of a token refused
    // below it name it (the highest of them).
    auth_policy policy;
    bool logged[HOST_PARAMETER_COUNT];
    const host_parameter* refused;  // the parameter whose value the module did not take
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
    outcome result;
    std::size_t not_understood;  // lines inside the logon that the module does not write
};

// A logon whose "Request received." line is line `line`, stamped `stamp`.
logon new_logon(std::size_t line, const std::string& stamp);

// Reads one line of a logon into what is known of it; false when it is no
// line of the module's.
bool read_logon_line(logon& l, const module_line& m);

struct verdict {
    std::string verdict;  // accepted, refused, unknown
    std::string code;
    std::string text;
    std::string fix;
    std::vector<std::string> warnings;
    bool have_age;
    std::int32_t age;
};

// The verdict, decided again from the log's lines. What the module's
// comparisons decide comes from auth_judge, fed with the log's facts.
verdict verdict_from_lines(const logon& l, const std::optional<int>& offset);

// What to do about the verdict `v`, of code `code`, on the logon `l`.
std::string fix_for(const std::string& code, const logon& l, const verdict& v);

// What explain says of the logon `l`, the `number`th of the log.
report logon_report(const logon& l, std::size_t number, const std::optional<int>& offset);

// How the log's time stamps were read: "UTC+01:00", or this host's time.
std::string offset_words(const std::optional<int>& offset);

// Whether the filters of `q` let the logon `l`, reported as `r`, through.
bool shown(const explain_request& q, const logon& l, const report& r);

#endif
