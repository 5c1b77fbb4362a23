// The table of host parameters from both ends: every row as the module
// reads and logs it at a logon, and as tarvolin_admin explain reads that
// log back. A row's value goes through the module's log into the policy
// explain judges the logon under, and a value the module refuses is the
// verdict explain gives; a row added to the table is checked here with no
// more than its row.
#include "auth_check.h"
#include "auth_module.h"
#include "diag_log.h"
#include "explain_logon.h"
#include "host_parameters.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::u16string, std::u16string> parameters;

const char16_t* PLAT_CDECL lookup(host_word, const char16_t* name, host_word)
{
    const auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : it->second.c_str();
}

std::u16string wide_name(const host_parameter& row)
{
    char16_t name[HOST_NAME_SIZE];
    host_parameter_wide_name(row, name);
    return name;
}

// A value of each reading, as a host sets it, and what the module must take
// it for: in `want`'s member of the row, the defaults in the others.
struct sample {
    std::u16string text;
    auth_policy want;
};

sample sample_of(const host_parameter& row)
{
    sample s{};
    const host_member& m = row.member;
    switch (row.reading) {
    case HOST_SWITCH:
        s.text = u"1";
        s.want.*m.flag = true;
        break;
    case HOST_LOG_FILE:  // the log of every logon here
        break;
    case HOST_TEXT:
        s.text = u"a list, a path\x01";
        s.want.*m.text = std::string("a list, a path\x01");
        break;
    case HOST_MINUTES:
        s.text = u" +7x";
        s.want.*m.number = 420;
        break;
    case HOST_MINUTES_AT_MOST:
        s.text = u"7";
        s.want.*m.number = std::min(420, s.want.*m.number);
        break;
    case HOST_NUMBER:
        s.text = u"-42x";
        s.want.*m.number = -42;
        break;
    case HOST_TOKEN_FORMAT:
        s.text = u"2.0";
        s.want.*m.format = TOKEN_FORMAT_2_0;
        break;
    }
    return s;
}

// Whether two policies hold the same value in the member of `row`.
bool same_value(const host_parameter& row, const auth_policy& a, const auth_policy& b)
{
    const host_member& m = row.member;
    switch (host_reading_type(row.reading)) {
    case HOST_TYPE_FLAG: return a.*m.flag == b.*m.flag;
    case HOST_TYPE_TEXT: return a.*m.text == b.*m.text;
    case HOST_TYPE_NUMBER: return a.*m.number == b.*m.number;
    case HOST_TYPE_FORMAT: return a.*m.format == b.*m.format;
    }
    return false;
}

struct logged_logon {
    std::int32_t result;
    std::uint32_t status;
    std::vector<std::string> lines;  // of the module's log
};

// One logon of jsmith with the CGI's NULL placeholder under `parameters`,
// its log at `log_path`.
logged_logon logon_with(const std::string& log_path)
{
    write_file(log_path, "");
    // Every kept number at its default, as in a module just loaded.
    const auth_policy defaults;
    for (const host_parameter& row : HOST_PARAMETERS)
        if (row.kept)
            row.kept->store(defaults.*row.member.number);
    for (const host_parameter& row : HOST_PARAMETERS)
        if (row.reading == HOST_LOG_FILE)
            parameters[wide_name(row)] = std::u16string(log_path.begin(), log_path.end());
    const HostInterface host{0, lookup};
    logged_logon out{};
    std::uint32_t skip = 0;
    out.status = 7;
    out.result = XGDKExtSubmit(0, &host, u"jsmith", u"NULL", 0, 0, &out.status, &skip);
    out.lines = read_lines(log_path);
    return out;
}

// What explain reads in the lines of one logon. With `accepted`, the
// lines of the module's check are those it writes for a 3.0 token of jsmith
// issued at the logon's time stamp and accepted, after the parameters' own;
// a line whose message begins with `left_out` (when not empty) is left out.
logon explained(const std::vector<std::string>& module_lines, bool accepted, const std::string& left_out = "")
{
    module_line m;
    stamp_fields fields{};
    EXPECT_TRUE(!module_lines.empty() && parse_line(module_lines[0], &m) && m.message == "Request received." &&
                parse_stamp(m.stamp, &fields));
    logon l{};
    start_logon(l, 1, m.stamp, fields);
    std::vector<std::string> lines = module_lines;
    if (accepted) {
        std::int64_t at = 0;
        EXPECT_TRUE(stamp_utc(fields, std::nullopt, &at));
        const std::string stamp = "[" + std::string(m.stamp) + "] ";
        std::size_t check = 0;
        while (check < lines.size() && lines[check].find("] XGDKExtSubmit(): ") == 25)
            ++check;
        lines.resize(check);
        for (const std::string& line : {std::string("authentication_check(): login=[jsmith]"),
                                        std::string("authentication_check(): tokenlen=[19] token=[3.0]"),
                                        "GetToken(): the token data is version=3.0 user=jsmith ctime=" +
                                            std::to_string(at),
                                        std::string("XGDKExtSubmit(): Authentication to Divizadevev registry "
                                                    "SUCCESSFUL for: 'jsmith'.")})
            lines.push_back(stamp + line);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!parse_line(lines[i], &m) || (!left_out.empty() && m.message.compare(0, left_out.size(), left_out) == 0) ||
            !parse_stamp(m.stamp, &fields))
            continue;
        if (!read_logon_line(l, m, fields))
            ++l.not_understood;
    }
    return l;
}

// The verdict explain decides on `l`, with the stamps read in this host's
// time zone.
verdict verdict_of(const logon& l)
{
    explain_scratch s;
    return verdict_from_lines(l, s);
}

// The value explain's answer for a person shows under `label`, as it
// shows it (log_value).
std::string fact_value(const logon& l, const std::string& label)
{
    explain_scratch s;
    std::string answer = "\n";
    write_logon(answer, false, l, 1, verdict_from_lines(l, s), s);
    const std::size_t at = answer.find("\n" + label + ": ");
    if (at == std::string::npos)
        return "(none)";
    const std::size_t begin = at + label.size() + 3;
    return answer.substr(begin, answer.find('\n', begin) - begin);
}

// What explain's report shows of the value in the member of `row`.
std::string shown_value(const host_parameter& row, const auth_policy& p)
{
    const host_member& m = row.member;
    switch (host_reading_type(row.reading)) {
    case HOST_TYPE_FLAG: return p.*m.flag ? "yes" : "no";
    case HOST_TYPE_TEXT: return (p.*m.text).value_or("");
    case HOST_TYPE_NUMBER: return std::to_string(p.*m.number);
    case HOST_TYPE_FORMAT: return token_facts(p.*m.format).version;
    }
    return "";
}

TEST(HostParameters, ExplainReadsBackWhatTheModuleLogsOfEachRow)
{
    const std::string dir = make_temp_dir();
    const std::string log_path = dir + "/tarvolinauth.log";
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        if (row.reading == HOST_LOG_FILE)
            continue;
        const sample s = sample_of(row);
        for (const bool set : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (set ? " set" : " not set"));
            parameters.clear();
            if (set)
                parameters[wide_name(row)] = s.text;
            const logged_logon module = logon_with(log_path);
            const logon l = explained(module.lines, false);
            // Every line of the logon is one explain knows.
            EXPECT_EQ(l.not_understood, 0u);
            EXPECT_EQ(l.refused, nullptr);
            const bool logged =
                row.shown.when == HOST_LOGGED_ALWAYS || (set && row.shown.when == HOST_LOGGED_WHEN_SET);
            EXPECT_EQ(l.logged[i], logged);
            // Read back where it is logged, the default where it is not.
            const auth_policy want = set && logged ? s.want : auth_policy{};
            EXPECT_TRUE(same_value(row, l.policy, want));
            if (row.shown.fact) {
                EXPECT_EQ(fact_value(l, row.shown.fact_words), logged ? log_value(shown_value(row, want)) : "(none)");
            }
            // The same lines before a token accepted at once: explain
            // decides the verdict, but not without a line the module writes
            // on every logon, which tells what the check applied.
            EXPECT_STREQ(verdict_of(explained(module.lines, true)).code, "accepted");
            if (row.shown.when == HOST_LOGGED_ALWAYS) {
                const std::string line_begins(row.shown.line, std::strcspn(row.shown.line, "%"));
                EXPECT_STREQ(verdict_of(explained(module.lines, true, line_begins)).code, AUTH_CODE_UNDETERMINED);
            }
        }
    }
    remove_tree(dir);
}

TEST(HostParameters, AValueTheModuleRefusesIsExplainsVerdict)
{
    const std::string dir = make_temp_dir();
    const std::string log_path = dir + "/tarvolinauth.log";
    std::size_t refusing = 0;
    for (const host_parameter& row : HOST_PARAMETERS) {
        if (!host_reading_refuses(row.reading))
            continue;
        ++refusing;
        SCOPED_TRACE(row.name);
        parameters.clear();
        parameters[wide_name(row)] = u"9.9\x01";
        const logged_logon module = logon_with(log_path);
        EXPECT_EQ(module.result, ENTRY_REFUSED);
        EXPECT_EQ(module.status, 7u);  // refused before the status word is set
        const logon l = explained(module.lines, false);
        EXPECT_EQ(l.not_understood, 0u);
        EXPECT_EQ(l.refused, &row);
        const verdict v = verdict_of(l);
        EXPECT_STREQ(v.verdict, "refused");
        EXPECT_EQ(v.kind, VERDICT_NOT_CHECKED);
        EXPECT_STREQ(v.code, AUTH_CODE_NOT_CHECKED);
        EXPECT_STREQ(v.text, row.refused.reason);
        std::string fix;
        fix_for(v, l, &fix);
        EXPECT_EQ(fix, row.refused.fix);
    }
    EXPECT_GT(refusing, 0u);
    remove_tree(dir);
}

}  // namespace
