#include "diag_log.h"

#include <cstdarg>
#include <cstring>
#include <vector>

diag_log diag_log_off()
{
    diag_log log;
    log.log_enabled = false;
    log.log_file.handle = -1;
    log.all_written = true;
    log.stamp_second = -1;
    log.stamp[0] = '\0';
    return log;
}

bool diag_log_open(diag_log* log, const char* path)
{
    *log = diag_log_off();
    if (!plat_append_open(path, &log->log_file))
        return false;
    log->log_enabled = true;
    return true;
}

bool diag_log_flush(diag_log* log)
{
    bool written = true;
    if (!log->pending.empty())
        written = plat_append_write(log->log_file, log->pending.data(), log->pending.size());
    log->pending.clear();
    log->all_written = log->all_written && written;
    return written;
}

bool diag_log_close(diag_log* log)
{
    diag_log_flush(log);
    plat_append_close(&log->log_file);
    log->log_enabled = false;
    return log->all_written;
}

namespace {

// "Www Mmm dd hh:mm:ss yyyy" for `t`, with English names whatever the locale.
void format_stamp(std::int64_t t, char (&text)[25])
{
    static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    char formatted[64];
    if (!plat_local_time(t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
        std::snprintf(formatted, sizeof formatted, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday],
                      months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900) != 24)
        std::snprintf(formatted, sizeof formatted, "%s", "??? ??? ?? ??:??:?? ????");
    std::memcpy(text, formatted, 25);
}

}  // namespace

std::string log_time_stamp()
{
    char text[25];
    format_stamp(plat_time_seconds(), text);
    return text;
}

std::string log_value(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void diag_log_line(diag_log* log, const char* function, const char* format, ...)
{
    if (!log || !log->log_enabled)
        return;
    const std::int64_t now = plat_time_seconds();
    if (now != log->stamp_second) {
        format_stamp(now, log->stamp);
        log->stamp_second = now;
    }
    // Formatted once, into a buffer that holds every line the deliverables
    // write; only a longer one is formatted again, at its size.
    char buffer[640];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    const char* message = buffer;
    std::vector<char> longer;
    if (needed < 0) {
        buffer[0] = '\0';
    } else if (static_cast<std::size_t>(needed) >= sizeof buffer) {
        longer.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(longer.data(), longer.size(), format, again);
        message = longer.data();
    }
    va_end(again);
    std::string& out = log->pending;
    out += '[';
    out += log->stamp;
    out += "] ";
    out += function;
    out += "(): ";
    for (const char* p = message; *p; ++p) {
        if (*p == '\n')
            out += '\r';
        out += *p;
    }
    out += "\r\n";
    // A caller that writes many lines still appends them in pieces of
    // reasonable size.
    if (out.size() >= 65536)
        diag_log_flush(log);
}
