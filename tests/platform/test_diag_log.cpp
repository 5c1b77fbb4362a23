// The diagnostic log's line form and time stamp.
#include "diag_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

bool is_stamp(const std::string& s)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() != 24)
        return false;
    bool day = false, month = false;
    for (const char* d : days)
        day = day || s.compare(0, 3, d) == 0;
    for (const char* m : months)
        month = month || s.compare(4, 3, m) == 0;
    // "Www Mmm dd hh:mm:ss yyyy"
    const char* shape = "... ... 99 99:99:99 9999";
    for (int i = 0; i < 24; ++i) {
        if (shape[i] == '9' && !std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
        if ((shape[i] == ' ' || shape[i] == ':') && s[i] != shape[i])
            return false;
    }
    return day && month;
}

TEST(DiagLog, TimeStampShape)
{
    const std::string stamp = log_time_stamp();
    EXPECT_TRUE(is_stamp(stamp)) << stamp;
    EXPECT_FALSE(is_stamp("Wed Jan  2 02:03:55 1980"));  // the C library's form pads with a space
    EXPECT_TRUE(is_stamp("Wed Jan 02 02:03:55 1980"));
}

TEST(DiagLog, LinesEndInCrLfAndAreWrittenOnlyWhenOn)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/x.log";
    write_file(path, "old line\r\n");
    diag_log log = diag_log_off();
    diag_log_line(&log, "main", "not written");
    diag_log_line(nullptr, "main", "not written");
    ASSERT_TRUE(diag_log_open(&log, path.c_str()));
    diag_log_line(&log, "main", "CGI invoked.");
    diag_log_line(&log, "GetToken", "user=%s ctime=%d", "a\nb", -5);
    diag_log_close(&log);
    EXPECT_FALSE(log.log_enabled);
    diag_log_line(&log, "main", "not written after close");

    const std::string text = read_file(path);
    ASSERT_EQ(text.compare(0, 10, "old line\r\n"), 0);  // appended, not replaced
    const std::string rest = text.substr(10);
    const std::string first = rest.substr(0, rest.find("\r\n") + 2);
    ASSERT_GE(first.size(), 27u);
    EXPECT_EQ(first[0], '[');
    EXPECT_TRUE(is_stamp(first.substr(1, 24)));
    EXPECT_EQ(first.substr(25), "] main(): CGI invoked.\r\n");
    const std::string second = rest.substr(first.size());
    EXPECT_EQ(second.substr(25), "] GetToken(): user=a\r\nb ctime=-5\r\n");
    remove_tree(dir);
}

TEST(DiagLog, OpenFailsInAMissingDirectory)
{
    const std::string dir = make_temp_dir();
    diag_log log = diag_log_off();
    EXPECT_FALSE(diag_log_open(&log, (dir + "/missing/x.log").c_str()));
    EXPECT_FALSE(log.log_enabled);
    remove_tree(dir);
}

TEST(Platform, CrLfExpansion)
{
    EXPECT_EQ(plat_text_crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(plat_text_crlf(""), "");
}

}  // namespace
