#include "diag_log.h"

#include <cstdarg>
#include <vector>

diag_log diag_log_off()
{
    diag_log log;
    log.log_enabled = false;
    log.log_file.handle = -1;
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

void diag_log_close(diag_log* log)
{
    plat_append_close(&log->log_file);
    log->log_enabled = false;
}

std::string log_time_stamp()
{
    static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (!plat_local_time(std::time(nullptr), &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11)
        return "??? ??? ?? ??:??:?? ????";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday], months[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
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

void diag_log_line(const diag_log* log, const char* function, const char* format, ...)
{
    if (!log || !log->log_enabled)
        return;
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        message.assign(buffer.data(), static_cast<std::size_t>(needed));
    }
    va_end(again);
    const std::string line = plat_text_crlf("[" + log_time_stamp() + "] " + function + "(): " + message + "\n");
    plat_append_write(log->log_file, line.data(), line.size());
}
