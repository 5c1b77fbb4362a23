// The diagnostic log: an optional file of time-stamped lines. A caller sets
// one up for its run (the CGI) or its request (the gateway module) and hands
// it to whatever writes lines, so that calls in several threads each keep
// their own.
#ifndef TARVOLIN_DIAG_LOG_H
#define TARVOLIN_DIAG_LOG_H

#include "platform.h"

#include <string>

struct diag_log {
    bool log_enabled;           // lines are written only while this is on
    plat_append_file log_file;  // the open log, or handle -1
    // The lines of the call so far, written by diag_log_flush or
    // diag_log_close in one append, so that they stay together whatever
    // other threads and processes write meanwhile.
    std::string pending;
    // Whether every append since the open reached the file whole.
    bool all_written;
    // The time stamp text of the second `stamp_second`, reused within it.
    std::int64_t stamp_second;
    char stamp[25];
};

// A log that is off and has no file.
diag_log diag_log_off();

// Opens `path` for appending (created when absent). On success the log is
// on and true is returned; otherwise it stays off and false is returned.
bool diag_log_open(diag_log* log, const char* path);

// Appends the lines written so far to the file, in one append: they are all
// in the file afterwards, or none of them is. Returns whether they are (true
// when there were none).
bool diag_log_flush(diag_log* log);

// Writes the lines still pending, closes the file if open and switches the
// log off. Returns whether every line since the open reached the file (true
// for a log that was off).
bool diag_log_close(diag_log* log);

// The current local time as "Www Mmm dd hh:mm:ss yyyy" (24 characters), with
// English names whatever the locale.
std::string log_time_stamp();

// `value` as it may stand inside a log line: every byte below 32, and 127,
// written as "\xNN" (two upper-case hex digits), every other byte as it is,
// so that a value can never end its line or start a forged one.
std::string log_value(const std::string& value);

// When `log` is on, adds one line "[stamp] function(): message" ending in
// CR LF, the message formed from `format` as by printf; it reaches the file
// at the next flush or close. A "\n" inside the message is written as CR LF
// too, as a text-mode file would. `log` may be null, which writes nothing.
void diag_log_line(diag_log* log, const char* function, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#endif
