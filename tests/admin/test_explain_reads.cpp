// tarvolin_admin explain reads a log 64 KiB at a time, and a read ends
// wherever it ends: inside a time stamp, between a line's CR and its LF,
// in the middle of a line longer than the read. Each log of the table puts
// the end of the first read at one such place, after logons and stray
// lines that fill the read up to it; what explain says of it must be what
// it says of the same log read whole, in one read.
#include "explain.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::size_t READ = explain_request().read_size;
const char STAMP[] = "[Mon Dec 21 06:00:00 2026] ";  // 1797832800 in UTC

// The lines the module writes for one logon of `login` with a token of
// `user` issued `age` seconds before the stamp; `eol` after each.
std::string logon(const std::string& login, const std::string& user, int age, const std::string& eol)
{
    const std::string s = STAMP;
    const bool accepted = login == user && age <= 300;
    return s + "XGDKExtSubmit(): Request received." + eol +                          //
           s + "XGDKExtSubmit(): Auth Token Max life set to: 300 seconds." + eol +  //
           s + "authentication_check(): login=[" + login + "]" + eol +              //
           s + "authentication_check(): tokenlen=[24] token=[1.0]" + eol +          //
           s + "GetToken(): the token data is version=1.0 user=" + user +
           " ctime=" + std::to_string(1797832800 - age) + eol +
           s +
           (accepted ? "XGDKExtSubmit(): Authentication to Divizadevev registry SUCCESSFUL for: '" + login + "'."
                     : "XGDKExtSubmit(): Authentication to Kelvandrix registry failed for " + login) +
           eol;
}

// The logons whose lines the read's end falls into.
std::string three_logons(const std::string& eol)
{
    return logon("jsmith", "jsmith", 10, eol) + logon("jdoe", "jsmith", 10, eol) + logon("bob", "bob", 900, eol);
}

struct boundary_case {
    const char* name;
    // The log after the filler, and how many of its bytes the first read
    // takes (the filler takes the rest).
    std::string tail;
    std::size_t in_first_read;
    std::size_t logons;  // in the tail
};

// Where the `n`th (0: the first) occurrence of `what` begins in `text`.
std::size_t nth(const std::string& text, const std::string& what, int n = 0)
{
    std::size_t at = text.find(what);
    while (n-- > 0 && at != std::string::npos)
        at = text.find(what, at + 1);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

std::vector<boundary_case> cases(const std::string& eol)
{
    const std::string t = three_logons(eol);
    const std::string longer_than_read(READ + 4000, 'x');  // a stray line over two reads' ends
    const std::string longer_than_a_line(9000, 'y');       // longer than any line of the module
    const std::string with_long = logon("jsmith", "jsmith", 10, eol) + longer_than_read + eol + t;
    const std::string with_line_limit = logon("jsmith", "jsmith", 10, eol) + longer_than_a_line + eol + t;
    const std::string unended = t.substr(0, t.size() - eol.size());
    const std::size_t second = nth(t, STAMP, 6);  // the second logon's first line
    return {
        {"a line's line end begins the next read", t, nth(t, eol), 3},
        {"a line end's CR and LF in two reads", t, nth(t, eol) + 1, 3},
        {"the line end last in its read", t, nth(t, eol) + eol.size(), 3},
        {"a logon's first line begins the next read", t, second, 3},
        {"one byte of a stamp in the first read", t, second + 1, 3},
        {"a stamp split in its month", t, second + 6, 3},
        {"a stamp split before its last bracket", t, second + 25, 3},
        {"a function's name split", t, nth(t, "authentication_check") + 7, 3},
        {"a login split", t, nth(t, "login=[jdoe") + 9, 3},
        {"a token's fields split", t, nth(t, "ctime=", 2) + 3, 3},
        {"a result line split", t, nth(t, "failed for bob") + 5, 3},
        {"a line longer than the read", with_long, nth(with_long, "xxx") + 10, 4},
        {"a line at its longest in the first read", with_line_limit, nth(with_line_limit, "yyy") + 8192, 4},
        {"a line one byte short of its longest in the first read", with_line_limit,
         nth(with_line_limit, "yyy") + 8191, 4},
        {"an empty line begins the next read", t + eol + t, t.size(), 6},
        {"the last line without a line end, split", unended, unended.size() - 4, 3},
        {"the last line without a line end, ending the read", unended, unended.size(), 3},
        {"the last line's line end alone in the next read", t, t.size() - eol.size(), 3},
    };
}

// Whole logons and stray lines, none longer than the module's lines, of
// `size` bytes in all; how many logons.
std::size_t filler(std::size_t size, const std::string& eol, std::string& out)
{
    const std::string one = logon("filler", "filler", 10, eol);
    std::size_t logons = 0;
    while (size - out.size() > one.size() + 4096) {
        out += one;
        ++logons;
    }
    while (size - out.size() > 4096)
        out += std::string(4000, 'z') + "\n";
    out += std::string(size - out.size() - 1, 'z') + "\n";
    return logons;
}

struct answer {
    int status;
    std::string out, err;
};

answer explain(const std::string& path, std::size_t read_size)
{
    explain_request q;
    q.path = path;
    q.utc_offset = 0;
    q.read_size = read_size;
    answer a;
    a.status = explain_log(q, a.out, a.err, nullptr);
    return a;
}

TEST(ExplainReads, EachReadEndGivesWhatTheWholeLogGives)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/tarvolinauth.log";
    for (const std::string eol : {"\r\n", "\n"}) {
        for (const boundary_case& c : cases(eol)) {
            SCOPED_TRACE(std::string(c.name) + (eol == "\n" ? ", LF" : ", CR LF"));
            std::string log;
            const std::size_t logons = filler(READ - c.in_first_read, eol, log) + c.logons;
            ASSERT_EQ(log.size() + c.in_first_read, READ);
            log += c.tail;
            write_file(path, log);
            const answer whole = explain(path, log.size() + 1);
            const answer read = explain(path, READ);
            // The whole log is what the table means it to be.
            EXPECT_EQ(whole.status, 0) << whole.err;
            EXPECT_NE(whole.out.find("\n" + std::to_string(logons) + " logons; "), std::string::npos) << whole.out;
            for (const char* reason : {"other-user", "too-old"})
                EXPECT_NE(whole.out.find(std::string("reason code: ") + reason + "\n"), std::string::npos) << reason;
            EXPECT_EQ(read.status, whole.status);
            EXPECT_EQ(read.err, whole.err);
            EXPECT_EQ(read.out, whole.out);
        }
    }
    remove_tree(dir);
}

}  // namespace
