/*
 * Turns the command line of explain into an explain_request and hands it to explain_log, whose 0
 * or 1 becomes the exit status; a usage error returns 2 before the log is opened.
 */
#include "command.h"

#include "explain.h"

#include <cstdint>
#include <optional>

int explain_command(const options& o, std::string& out, std::string& err, admin_flush flush)
{
    if (o.positional.size() != 1) {
        usage_error(err, "explain takes one LOG_FILE");
        return 2;
    }
    std::optional<int> offset;
    if (o.utc_offset) {
        int seconds = 0;
        if (!parse_utc_offset(*o.utc_offset, &seconds)) {
            usage_error(err, "--utc-offset needs +HH:MM or -HH:MM (for instance +01:00)");
            return 2;
        }
        offset = seconds;
    }
    explain_request q;
    q.path = o.positional[0];
    q.json = o.json;
    q.json_lines = o.json_lines;
    q.utc_offset = offset;
    q.user = o.user;
    q.refused = o.refused;
    // Read after --utc-offset, because a time without a zone of its own depends on it: 12:00 with
    // +01:00 means 11:00 UTC.
    if (o.since) {
        std::int64_t since = 0;
        if (!parse_since(*o.since, offset, &since)) {
            usage_error(err, "--since needs seconds since 1970, YYYY-MM-DD[THH:MM[:SS]] (the gateway's time) or "
                             "that with Z or +HH:MM");
            return 2;
        }
        q.since = since;
    }
    return explain_log(q, out, err, flush);
}
