// What tarvolin_admin's commands print: facts for a person, one a line, or
// one JSON object for scripts.
#ifndef TARVOLIN_ADMIN_REPORT_H
#define TARVOLIN_ADMIN_REPORT_H

#include "text_values.h"

#include <cstdint>
#include <string>
#include <vector>

// The version of the JSON every --json answer follows (the "schema"
// member): raised when a member changes its meaning or type.
enum { REPORT_JSON_SCHEMA = 1 };

// One fact of a report: a JSON key, the words a person reads, the value.
// `json`, when not empty, is the value as JSON stands for it (true, a time
// in RFC 3339), where the words differ; else a number stands bare and text
// as a string.
struct fact {
    std::string key;
    std::string label;
    std::string value;
    bool number;
    std::string json;
};

struct report {
    std::vector<fact> facts;
    std::vector<std::string> warnings;
    // Keys that may repeat: always a JSON array, even of one (a report
    // that has none of them leaves the key out).
    std::vector<std::string> lists = {"problem", "access", "reader", "reader_groups", "reader_can_read",
                                      "reader_problem"};
    void add(const std::string& key, const std::string& label, const std::string& value)
    {
        facts.push_back(fact{key, label, value, false, std::string()});
    }
    void add_number(const std::string& key, const std::string& label, long long value)
    {
        facts.push_back(fact{key, label, std::to_string(value), true, std::string()});
    }
    // "yes" or "no" for a person (or `words`), true or false in JSON.
    void add_bool(const std::string& key, const std::string& label, bool value, const std::string& words = "")
    {
        facts.push_back(fact{key, label, words.empty() ? (value ? "yes" : "no") : words, false,
                             value ? "true" : "false"});
    }
    // A time in UTC: utc_text for a person, RFC 3339 in JSON.
    void add_time(const std::string& key, const std::string& label, std::int64_t seconds)
    {
        facts.push_back(fact{key, label, utc_text(seconds), false, "\"" + rfc3339_utc(seconds) + "\""});
    }
};

// How a finding bears on logons: none, worth a look, or some would be
// refused (a key file that does not load, an account that may not read it).
enum severity { CHECK_OK, CHECK_WARNING, CHECK_ERROR };

// The one rule for what findings do to the exit status, check's and
// key-info's alike: 1 when the worst of them is an error, else 0. A warning
// alone leaves it 0: it is said (a "warning:" line, a check of status
// "warning", the JSON "warnings"), but no logon is refused for it.
int exit_status(severity worst);

// "1 problem", "2 problems": a count and its noun, whose plural takes an "s".
std::string count_of(std::size_t count, const std::string& noun);

// For a person: "label: value" a line (values escaped as in the logs), then
// "warning: ..." lines. For JSON: one object, "schema" first, facts of one
// key gathered into an array (a key of `lists` always), and "warnings"; no
// line end.
std::string render_text(const report& r);
// `text` as a JSON string; a byte above 127 stands as the character of the
// same number (names are code page bytes, not UTF-8).
std::string json_string(const std::string& text);
std::string render_json(const report& r);
// render_text, or render_json and a line end.
std::string render(const report& r, bool json);

#endif
