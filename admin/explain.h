// tarvolin_admin explain: each logon of a gateway module's log, with the
// verdict decided again from the log's own lines by the module's code.
#ifndef TARVOLIN_ADMIN_EXPLAIN_H
#define TARVOLIN_ADMIN_EXPLAIN_H

#include "admin.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// "+HH:MM" or "-HH:MM" (hours 0 to 14, minutes 0 to 59) in seconds east of
// UTC; false for anything else.
bool parse_utc_offset(const std::string& text, int* seconds);

// What explain is asked: the log (a path, or "-" for standard input), the
// form of its answer, how to read its time stamps, and which logons to show.
struct explain_request {
    std::string path;
    bool json = false;        // one array of objects
    bool json_lines = false;  // one object a line
    // The gateway's offset from UTC in seconds; without it this host's
    // time zone.
    std::optional<int> utc_offset;
    std::optional<std::int64_t> since;  // only logons at or after, in seconds since 1970
    std::optional<std::string> user;    // only logons of this login or token user
    bool refused = false;               // only logons not accepted
    // How many bytes one read of the log takes. A read ends wherever it
    // ends, inside a line as often as not, and the line goes on in the
    // next: the tool reads 64 KiB at a time; a test reads a log whole, in
    // one read larger than the log, to compare.
    std::size_t read_size = 65536;
};

// "--since" as seconds since 1970: digits alone are those seconds;
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "...:SS" (or " " for "T") is read in
// the gateway's time, as the log's stamps are (`utc_offset`, or this host's
// time zone), unless "Z" or "+HH:MM" / "-HH:MM" follows. False for anything
// else.
bool parse_since(const std::string& text, const std::optional<int>& utc_offset, std::int64_t* seconds);

// Reads the module log of `q` as a stream and writes, for each logon in it
// that the filters let through, its time, login, token user and issue time,
// clock difference, maximum age, verdict, reason code and fix to `out`, as
// soon as the logon's lines are complete; only the logon still open is kept.
// `flush`, when not null, takes what `out` holds whenever it grows large.
// Returns 0, or 1 when the log cannot be read, is compressed or binary, or
// holds no logon of the module.
int explain_log(const explain_request& q, std::string& out, std::string& err, admin_flush flush);

#endif
