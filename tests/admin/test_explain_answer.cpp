// tarvolin_admin explain writes each logon's answer fact by fact, escaping a
// value only when it holds a byte to escape (told eight bytes at a time),
// and a time's text by the day's text with its time of day written in. Its
// answer must be what log_value, json_string, utc_text and rfc3339_utc (the
// report's own helpers) give for the same values: every byte value at every
// place of a login, and times on either side of midnight and of 1970, at
// the ends of 32-bit seconds, from one day to another and back.
#include "diag_log.h"
#include "explain.h"
#include "report.h"
#include "test_support.h"
#include "text_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char STAMP[] = "[Mon Dec 21 06:00:00 2026] ";  // 1797832800 in UTC

// A logon of `login` (as the log holds it) whose token was issued at `ctime`.
std::string logon(const std::string& stamp, const std::string& login, std::int64_t ctime)
{
    return stamp + "XGDKExtSubmit(): Request received.\n" +                          //
           stamp + "XGDKExtSubmit(): Auth Token Max life set to: 300 seconds.\n" +  //
           stamp + "authentication_check(): login=[" + login + "]\n" +              //
           stamp + "authentication_check(): tokenlen=[24] token=[1.0]\n" +          //
           stamp + "GetToken(): the token data is version=1.0 user=" + login + " ctime=" + std::to_string(ctime) +
           "\n" + stamp + "XGDKExtSubmit(): Authentication to Kelvandrix registry failed for " + login + "\n";
}

struct answers {
    std::string text, json;
};

answers explain_both(const std::string& log)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/tarvolinauth.log";
    write_file(path, log);
    answers a;
    for (const bool json : {false, true}) {
        explain_request q;
        q.path = path;
        q.json = json;
        q.utc_offset = 0;
        std::string err;
        EXPECT_EQ(explain_log(q, json ? a.json : a.text, err, nullptr), 0) << err;
    }
    remove_tree(dir);
    return a;
}

TEST(ExplainAnswer, EveryByteAtEveryPlaceOfALoginAsTheReportEscapesIt)
{
    // 17 bytes: past one word of eight, and the rest byte by byte.
    std::vector<std::string> logins;
    for (int b = 1; b < 256; ++b) {
        if (b == '\n')
            continue;
        for (std::size_t at = 0; at < 17; ++at) {
            std::string login(17, 'a');
            login[at] = static_cast<char>(b);
            logins.push_back(login);
        }
    }
    logins.push_back(std::string(1, '\0') + "nul");
    std::string log;
    for (const std::string& login : logins)
        log += logon(STAMP, login, 1797832800);
    const answers a = explain_both(log);
    // Each in the order of the log.
    std::size_t text_at = 0, json_at = 0;
    for (const std::string& login : logins) {
        SCOPED_TRACE(json_string(login));
        text_at = a.text.find("\nlogin: " + log_value(login) + "\ntoken user: " + log_value(login) + "\n", text_at);
        ASSERT_NE(text_at, std::string::npos);
        json_at = a.json.find(", \"user\": " + json_string(login) + ", \"token_user\": " + json_string(login) + ", ",
                              json_at);
        ASSERT_NE(json_at, std::string::npos);
    }
}

TEST(ExplainAnswer, TimesAsUtcTextAndRfc3339WriteThem)
{
    // (stamp, its seconds, the token's issue time)
    struct at {
        const char* stamp;
        std::int64_t seconds;
        std::int64_t ctime;
    };
    const std::vector<at> times = {
        {"[Mon Dec 21 06:00:00 2026] ", 1797832800, 1797832800},
        {"[Mon Dec 21 23:59:59 2026] ", 1797897599, 1797897599 - 86400},  // the day before, then back
        {"[Tue Dec 22 00:00:00 2026] ", 1797897600, 1797897599},          // midnight, a second before it
        {"[Thu Jan 01 00:00:00 1970] ", 0, -1},                           // 1970, and the second before
        {"[Wed Dec 31 23:59:59 1969] ", -1, -86400},
        {"[Wed Dec 31 00:00:00 1969] ", -86400, -86401},
        {"[Fri Dec 13 20:45:52 1901] ", INT32_MIN, INT32_MIN},  // the ends of 32-bit seconds
        {"[Tue Jan 19 03:14:07 2038] ", INT32_MAX, INT32_MAX},
        {"[Mon Dec 21 06:00:01 2026] ", 1797832801, 1},
    };
    std::string log;
    for (const at& t : times)
        log += logon(t.stamp, "jsmith", t.ctime);
    const answers a = explain_both(log);
    std::size_t text_at = 0, json_at = 0;
    for (const at& t : times) {
        SCOPED_TRACE(t.stamp);
        // In the order of the log.
        text_at = a.text.find("\ntime (UTC): " + utc_text(t.seconds) + "\n", text_at);
        ASSERT_NE(text_at, std::string::npos) << a.text;
        text_at = a.text.find("\ntoken issued (UTC): " + utc_text(t.ctime) + "\n", text_at);
        ASSERT_NE(text_at, std::string::npos) << a.text;
        json_at = a.json.find(", \"time_utc\": \"" + rfc3339_utc(t.seconds) + "\", ", json_at);
        ASSERT_NE(json_at, std::string::npos) << a.json;
        json_at = a.json.find(", \"issued_utc\": \"" + rfc3339_utc(t.ctime) + "\", ", json_at);
        ASSERT_NE(json_at, std::string::npos) << a.json;
    }
}

}  // namespace
