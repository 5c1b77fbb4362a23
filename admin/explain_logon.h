// What the files of tarvolin_admin explain share: a line of the module's
// log and its time stamp read, what the log says of one logon, the verdict
// decided again from it, and the logon's answer written.
//
// A line is read where it lies in the read of the log (std::string_view
// into it); what a logon keeps of its lines is copied into the logon, one
// logon object serving the whole log, so that its texts keep their room.
#ifndef TARVOLIN_ADMIN_EXPLAIN_LOGON_H
#define TARVOLIN_ADMIN_EXPLAIN_LOGON_H

#include "auth_check.h"
#include "explain.h"
#include "host_parameters.h"
#include "report.h"
#include "token_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A time stamp "Www Mmm dd hh:mm:ss yyyy", as its fields.
struct stamp_fields {
    int year, month, day, hour, minute, second;
};

// "Www Mmm dd hh:mm:ss yyyy" as its fields; false for anything else.
bool parse_stamp(std::string_view s, stamp_fields* t);

// The stamp as seconds since 1970 UTC: with the gateway's offset, or read in
// this host's time zone. False when this host cannot place it.
bool stamp_utc(const stamp_fields& t, const std::optional<int>& offset, std::int64_t* out);

// The stamps of one log: the last one read is kept with its fields, since
// every line of a logon, and often of several, has the same stamp.
struct stamp_reader {
    bool have_last = false;
    char last[24] = {};
    stamp_fields fields = {};
};

// The stamp `s` read by `r` into `out`; false when it is no stamp.
bool read_stamp(stamp_reader& r, std::string_view s, stamp_fields* out);

// Where a stamp lies in time: `at`, seconds since 1970 UTC, when `placed`.
struct stamp_time {
    bool placed;
    std::int64_t at;
};

// Places stamps in time with the gateway's offset, or in this host's time
// zone. In the time zone, mktime places a time that a clock change repeats
// (the hour after summer time ends) by its guess from the time it placed
// last, so stamps are placed in one order: a logon's check stamp when its
// verdict needs it, then the logon's own stamp, once its lines are
// complete. The last stamp placed is kept: placing it again asks mktime
// nothing new.
struct stamp_placer {
    std::optional<int> offset;
    bool have_last = false;
    stamp_fields last = {};
    stamp_time time = {};
};

stamp_time place_stamp(stamp_placer& p, const stamp_fields& t);

// One line of the log: "[stamp] function(): message", its parts inside it.
struct module_line {
    std::string_view stamp;
    std::string_view function;
    std::string_view message;
};

bool parse_line(std::string_view line, module_line* out);

// log_value undone: "\xNN" (upper-case hex) back to its byte. False when the
// result would hold a zero byte, which no logged text can.
bool unescape(std::string_view text, std::string* out);

enum outcome { OUTCOME_NONE, OUTCOME_ACCEPTED, OUTCOME_REFUSED };

// What the log says of one logon, line by line.
struct logon {
    std::size_t line;  // of its "Request received."
    std::string stamp;
    stamp_fields fields;
    stamp_time time;            // placed once the logon's lines are complete
    stamp_fields check_fields;  // of the check's entry line (the logon's own until one)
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
    bool key_problem;
    bool have_tokenlen;
    std::int32_t tokenlen;
    bool no_token;  // the password gave nothing to parse: "tokenlen=[0] token=[(null)]"
    bool have_token_line, parsed;
    std::string version, user;  // as logged (escaped)
    std::int32_t ctime;
    bool previous_used;
    bool seal_broken;    // a 2.0 token whose seal does not hold under the gateway's key
    bool signature_bad;  // 3.0, 3.1: the signature does not verify under the public key
    // 3.1: the token's audience (as logged, escaped), and what its audience
    // and the replay store decided once every other check had held.
    bool have_audience;
    std::string audience;
    bool wrong_audience;
    bool replayed;
    std::int32_t first_used;
    bool store_unusable;
    std::string store_path, store_problem;  // as logged
    outcome result;
    std::size_t not_understood;  // lines inside the logon that the module does not write
};

// `l` made the logon whose "Request received." line is line `line`, stamped
// `stamp` (of the fields `fields`): all else it knew is forgotten.
void start_logon(logon& l, std::size_t line, std::string_view stamp, const stamp_fields& fields);

// Reads one line of a logon, of the stamp `fields`, into what is known of
// it; false when it is no line of the module's.
bool read_logon_line(logon& l, const module_line& m, const stamp_fields& fields);

// What explain keeps from one logon to the next: where the last stamp was
// placed, and the texts that a verdict and an answer are made in, whose
// room is made once.
struct explain_scratch {
    stamp_placer placer;
    std::string login, user, version;  // unescaped
    std::string fix;
    std::string value;
    // A time's text for a person or in RFC 3339, as it was last written;
    // `day` says which day it holds (only its time of day changes within one).
    bool have_day = false;
    bool day_json = false;
    std::int64_t day = 0;
    std::string day_text;
};

// What a verdict rests on: a reason of the module's check, or one of the
// codes beyond them (auth_check.h).
enum verdict_code { VERDICT_REASON, VERDICT_NO_TOKEN, VERDICT_NOT_CHECKED, VERDICT_UNDETERMINED };

struct verdict {
    const char* verdict;  // accepted, refused, unknown
    verdict_code kind;
    auth_reason reason;  // of VERDICT_REASON
    const char* code;
    const char* text;
    const char* warning;  // null, or one warning about the verdict
    bool have_age;
    std::int32_t age;
    std::int32_t first_used;  // replayed: when the replay store took the token
};

// The verdict, decided again from the log's lines. What the module's
// comparisons decide comes from auth_judge, fed with the log's facts.
verdict verdict_from_lines(const logon& l, explain_scratch& s);

// What to do about the verdict `v` on the logon `l`, into `fix`.
void fix_for(const verdict& v, const logon& l, std::string* fix);

// Appends what explain says of the logon `l`, the `number`th of the log,
// with its verdict `v`, to `out`: for a person as render_text writes a
// report of its facts, or as render_json does when `json` (report.h).
void write_logon(std::string& out, bool json, const logon& l, std::size_t number, const verdict& v,
                 explain_scratch& s);

// How the log's time stamps were read: "UTC+01:00", or this host's time.
std::string offset_words(const std::optional<int>& offset);

// Whether the --since and --user filters of `q` let the logon `l`, its
// time placed, through.
bool passes_filters(const explain_request& q, const logon& l, explain_scratch& s);

#endif
