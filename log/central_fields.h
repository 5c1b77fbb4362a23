// The fields of a central log line (platform/central_log.h): the same on
// every build.
#ifndef TARVOLIN_CENTRAL_FIELDS_H
#define TARVOLIN_CENTRAL_FIELDS_H

#include <cstdint>
#include <string>

// `value` as a field's value: as it is when it is not empty and holds only
// letters, digits and . _ - : / @ + ~ ,; otherwise in double quotes, with
// " and \ written \" and \\ and every byte below 32, 127 and every byte
// above 127 as \xNN (two upper-case hex digits). So a value from outside (a
// user name) can never end the line, start another field or another line,
// and every line is ASCII.
std::string central_value(const std::string& value);

// Appends " name=value" to `line`, the value as central_value writes it.
void central_field(std::string& line, const char* name, const std::string& value);
void central_field(std::string& line, const char* name, std::int64_t value);

#endif
