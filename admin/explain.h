// tarvolin_admin explain: each logon of a gateway module's log, with the
// verdict decided again from the log's own lines by the module's code.
#ifndef TARVOLIN_ADMIN_EXPLAIN_H
#define TARVOLIN_ADMIN_EXPLAIN_H

#include <optional>
#include <string>

// "+HH:MM" or "-HH:MM" (hours 0 to 14, minutes 0 to 59) in seconds east of
// UTC; false for anything else.
bool parse_utc_offset(const std::string& text, int* seconds);

// Reads the module log at `path` and writes, for each logon in it, its time,
// login, token user and issue time, clock difference, maximum age, verdict,
// reason code and fix to `out` (for `json`, one array of objects in the
// log's order). The time stamps are the gateway's local time: `utc_offset`
// seconds east of UTC, or without it this host's time zone. Returns 0, or 1
// when the file cannot be read or holds no logon of the module.
int explain_log(const std::string& path, bool json, const std::optional<int>& utc_offset, std::string& out,
                std::string& err);

#endif
