// What tarvolin_admin's commands print: facts for a person, one a line, or
// one JSON object for scripts.
#ifndef TARVOLIN_ADMIN_REPORT_H
#define TARVOLIN_ADMIN_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

// One fact of a report: a JSON key, the words a person reads, the value.
struct fact {
    std::string key;
    std::string label;
    std::string value;
    bool number;
};

struct report {
    std::vector<fact> facts;
    std::vector<std::string> warnings;
    void add(const std::string& key, const std::string& label, const std::string& value)
    {
        facts.push_back(fact{key, label, value, false});
    }
    void add_number(const std::string& key, const std::string& label, long long value)
    {
        facts.push_back(fact{key, label, std::to_string(value), true});
    }
};

// For a person: "label: value" a line (values escaped as in the logs), then
// "warning: ..." lines. For JSON: one object, facts of one key gathered into
// an array, and "warnings"; no line end.
std::string render_text(const report& r);
std::string render_json(const report& r);
// render_text, or render_json and a line end.
std::string render(const report& r, bool json);

// "2026-12-21 02:38:31 UTC" for seconds since 1970 (the proleptic Gregorian
// calendar, valid for every 32-bit time).
std::string utc_text(std::int32_t seconds);

// A signed 32-bit number as "%d" writes it (an optional "-" and 1 to 10
// digits, within range); false for anything else.
bool parse_int32(const std::string& text, std::int32_t* out);

// Days since 1970-01-01 of a civil date (proleptic Gregorian; month 1..12).
long long days_from_civil(long long year, int month, int day);

#endif
