#include "diag_log.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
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

// The stamp of the second last formatted by any log, so that the many calls
// within one second (each with a log of its own) format it once.
std::mutex last_stamp_lock;
std::int64_t last_stamp_second = -1;
char last_stamp[25];

void stamp_of_second(std::int64_t t, char (&text)[25])
{
    {
        const std::lock_guard<std::mutex> hold(last_stamp_lock);
        if (t == last_stamp_second) {
            std::memcpy(text, last_stamp, sizeof last_stamp);
            return;
        }
    }
    format_stamp(t, text);
    const std::lock_guard<std::mutex> hold(last_stamp_lock);
    std::memcpy(last_stamp, text, sizeof last_stamp);
    last_stamp_second = t;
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
    // The bytes that stay as they are, in runs between the escaped ones.
    const char* run = value.data();
    const char* const end = run + value.size();
    for (const char* p = run; p != end; ++p) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 32 && b != 127)
            continue;
        out.append(run, static_cast<std::size_t>(p - run));
        const char escaped[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
        out.append(escaped, sizeof escaped);
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    return out;
}

namespace {

// Appends `length` bytes of `text` to `out` in runs, each "\n" as CR LF.
void append_crlf(std::string& out, const char* text, std::size_t length)
{
    for (;;) {
        const char* line_end = static_cast<const char*>(std::memchr(text, '\n', length));
        if (!line_end) {
            out.append(text, length);
            return;
        }
        out.append(text, static_cast<std::size_t>(line_end - text));
        out.append("\r\n", 2);
        length -= static_cast<std::size_t>(line_end - text) + 1;
        text = line_end + 1;
    }
}

// Appends the message of `format` to `out` as printf would write it, when
// it has no conversions but "%s", "%d" and "%%" (the ones the deliverables'
// lines use); returns false, with `out` as it was, for any other format.
bool append_plain_format(std::string& out, const char* format, std::va_list args)
{
    const std::size_t start = out.size();
    const char* run = format;
    for (const char* p = std::strchr(format, '%'); p; p = std::strchr(run, '%')) {
        append_crlf(out, run, static_cast<std::size_t>(p - run));
        const char conversion = p[1];
        if (conversion == 's') {
            const char* text = va_arg(args, const char*);
            if (!text)
                text = "(null)";
            append_crlf(out, text, std::strlen(text));
        } else if (conversion == 'd') {
            const int value = va_arg(args, int);
            // Digits of the magnitude, done unsigned so that INT_MIN has one.
            unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            char digits[16];
            std::size_t at = sizeof digits;
            do {
                digits[--at] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude);
            if (value < 0)
                digits[--at] = '-';
            out.append(digits + at, sizeof digits - at);
        } else if (conversion == '%') {
            out += '%';
        } else {
            out.resize(start);
            return false;
        }
        run = p + 2;
    }
    append_crlf(out, run, std::strlen(run));
    return true;
}

}  // namespace

void diag_log_line(diag_log* log, const char* function, const char* format, ...)
{
    if (!log || !log->log_enabled)
        return;
    const std::int64_t now = plat_time_seconds();
    if (now != log->stamp_second) {
        stamp_of_second(now, log->stamp);
        log->stamp_second = now;
    }
    std::string& out = log->pending;
    // The call's lines build up in one buffer, grown once for most calls.
    if (out.capacity() < 1024)
        out.reserve(1024);
    out += '[';
    out.append(log->stamp, std::strlen(log->stamp));
    out.append("] ", 2);
    out.append(function, std::strlen(function));
    out.append("(): ", 4);
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const bool plain = append_plain_format(out, format, args);
    va_end(args);
    if (!plain) {
        // Any other format, as printf writes it: formatted once, into a
        // buffer that holds every line the deliverables write; only a longer
        // one is formatted again, at its size.
        std::va_list twice;
        va_copy(twice, again);
        char buffer[640];
        const int needed = std::vsnprintf(buffer, sizeof buffer, format, again);
        const char* message = buffer;
        std::vector<char> longer;
        if (needed < 0) {
            buffer[0] = '\0';
        } else if (static_cast<std::size_t>(needed) >= sizeof buffer) {
            longer.resize(static_cast<std::size_t>(needed) + 1);
            std::vsnprintf(longer.data(), longer.size(), format, twice);
            message = longer.data();
        }
        va_end(twice);
        append_crlf(out, message, std::strlen(message));
    }
    va_end(again);
    out.append("\r\n", 2);
    // A caller that writes many lines still appends them in pieces of
    // reasonable size.
    if (out.size() >= 65536)
        diag_log_flush(log);
}
