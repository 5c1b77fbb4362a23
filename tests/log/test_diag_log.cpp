// The diagnostic log's line form and time stamp.
#include "diag_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// The messages as the C library's printf forms them, for the conversions the
// lines use and for any other (the long one past the first buffer's size).
TEST(DiagLog, MessagesAreAsPrintfWritesThem)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/x.log";
    const std::string long_text(700, 'w');
    char expected[5][1024];
    std::snprintf(expected[0], sizeof expected[0], "%d|%d|%d|%d|%d", INT_MIN, INT_MAX, 0, -1, 10);
    std::snprintf(expected[1], sizeof expected[1], "100%% of [%s]%s", "x", "");
    std::snprintf(expected[2], sizeof expected[2], "%5d|%-3s|%x|%u|%s", 42, "a", 255, 7u, "tail");
    std::snprintf(expected[3], sizeof expected[3], "%s %x", long_text.c_str(), 0xbeefu);
    std::snprintf(expected[4], sizeof expected[4], "%s", "no conversion");
    diag_log log = diag_log_off();
    ASSERT_TRUE(diag_log_open(&log, path.c_str()));
    diag_log_line(&log, "f", "%d|%d|%d|%d|%d", INT_MIN, INT_MAX, 0, -1, 10);
    diag_log_line(&log, "f", "100%% of [%s]%s", "x", "");
    diag_log_line(&log, "f", "%5d|%-3s|%x|%u|%s", 42, "a", 255, 7u, "tail");
    diag_log_line(&log, "f", "%s %x", long_text.c_str(), 0xbeefu);
    diag_log_line(&log, "f", "no conversion");
    ASSERT_TRUE(diag_log_close(&log));
    const std::string text = read_file(path);
    std::size_t at = 0;
    for (const char* message : expected) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << message;
        EXPECT_EQ(text.substr(at + 25, end - at - 25), std::string("] f(): ") + message);
        at = end + 2;
    }
    EXPECT_EQ(at, text.size());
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

TEST(DiagLog, ValuesCannotBreakTheirLine)
{
    const struct {
        std::string value, logged;
    } cases[] = {
        {"jsmith", "jsmith"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("\0\x01\x1f\x20\x7e\x7f", 6), "\\x00\\x01\\x1F ~\\x7F"},
        {"DOMAIN\\user", "DOMAIN\\user"},            // a backslash stays as it is
        {"\\x0D", "\\x0D"},                          // and so does text that looks escaped
        {"J\xfcrgen \x80\xff", "J\xfcrgen \x80\xff"},  // bytes above 127 too
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_value(c.value), c.logged) << c.value;
}

TEST(DiagLog, OnlyARegularFileIsALog)
{
    const std::string dir = make_temp_dir();
#if defined(_WIN32)
    const std::string others[] = {dir, "NUL"};
#else
    const std::string fifo = dir + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string others[] = {dir, "/dev/null", fifo};
#endif
    for (const std::string& path : others) {
        diag_log log = diag_log_off();
        EXPECT_FALSE(diag_log_open(&log, path.c_str())) << path;
        EXPECT_FALSE(log.log_enabled);
    }
    remove_tree(dir);
}

// Another writer's turn on the log, taken as platform.h says every writer
// takes it, and given back by release().
struct held_turn {
#if defined(_WIN32)
    HANDLE h = INVALID_HANDLE_VALUE;
    OVERLAPPED at{};
    bool take(const std::string& path)
    {
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        at.Offset = 0xfffffffeu;
        at.OffsetHigh = 0x7fffffffu;
        return h != INVALID_HANDLE_VALUE && LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    }
    void release()
    {
        UnlockFileEx(h, 0, 1, 0, &at);
        CloseHandle(h);
    }
#else
    int fd = -1;
    bool take(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDWR);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    }
    void release() { ::close(fd); }
#endif
};

// Writers take turns: while another writer holds the log, an append waits
// and writes nothing; it goes on when the turn is given back, and gives up,
// writing nothing, when it never is.
TEST(DiagLog, AppendsWaitTheirTurn)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/turn.log";
    write_file(path, "[old] main(): a whole line.\r\n");
    for (const bool given_back : {true, false}) {
        const std::string before = read_file(path);
        held_turn other;
        ASSERT_TRUE(other.take(path));
        std::atomic<int> result{-1};
        std::thread writer([&] {
            diag_log log = diag_log_off();
            if (!diag_log_open(&log, path.c_str()))
                return;
            diag_log_line(&log, "XGDKExtSubmit", "Request received.");
            result = diag_log_close(&log) ? 1 : 0;
        });
        if (given_back) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(result.load(), -1);  // still waiting
            EXPECT_EQ(read_file(path), before);
            other.release();
            writer.join();
            EXPECT_EQ(result.load(), 1);
        } else {
            writer.join();
            other.release();
            EXPECT_EQ(result.load(), 0);
        }
        const std::string text = read_file(path);
        if (given_back) {
            ASSERT_EQ(text.size(), before.size() + 63) << text;
            EXPECT_EQ(text.substr(before.size() + 25), "] XGDKExtSubmit(): Request received.\r\n");
        } else {
            EXPECT_EQ(text, before);
        }
    }
    remove_tree(dir);
}

#if !defined(_WIN32)
// A new log holds user names: it is readable by its owner and group only,
// whatever the umask lets through; an existing log keeps its mode.
TEST(DiagLog, NewLogsAreReadableByOwnerAndGroupOnly)
{
    const std::string dir = make_temp_dir();
    const struct {
        mode_t umask, mode;
    } cases[] = {{0, 0640}, {022, 0640}, {027, 0640}, {077, 0600}};
    for (const auto& c : cases) {
        const std::string path = dir + "/new.log";
        const mode_t saved = ::umask(c.umask);
        diag_log log = diag_log_off();
        const bool opened = diag_log_open(&log, path.c_str());
        ::umask(saved);
        ASSERT_TRUE(opened);
        diag_log_close(&log);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
        ::unlink(path.c_str());
    }
    const std::string old = dir + "/old.log";
    write_file(old, "");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    const mode_t saved = ::umask(0);
    diag_log log = diag_log_off();
    EXPECT_TRUE(diag_log_open(&log, old.c_str()));
    ::umask(saved);
    diag_log_close(&log);
    struct stat st;
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    remove_tree(dir);
}
#endif

#if !defined(_WIN32)
// Under a file size limit an append that would pass it is left out whole,
// with SIGXFSZ at its default (which would end the process), so that a
// host's dispositions need not change; one that reaches the limit exactly
// is written. Each case runs in a child process of its own.
TEST(DiagLog, AppendsStayWithinTheFileSizeLimit)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/limit.log";
    const std::string earlier = "[old] main(): a whole line.\r\n";
    const std::string lines = "[new] XGDKExtSubmit(): Request received.\r\n[new] XGDKExtSubmit(): more.\r\n";
    const struct {
        long long limit;  // -1: none
        bool written;
    } cases[] = {
        {static_cast<long long>(earlier.size() + lines.size()) - 1, false},
        {static_cast<long long>(earlier.size()) + 1, false},
        {static_cast<long long>(earlier.size()), false},
        {10, false},  // a file already past the limit
        {static_cast<long long>(earlier.size() + lines.size()), true},
        {-1, true},
    };
    for (const auto& c : cases) {
        write_file(path, earlier);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            if (c.limit >= 0) {
                const rlimit limit{static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            plat_append_file file;
            if (!plat_append_open(path.c_str(), &file))
                ::_exit(2);
            const bool written = plat_append_write(file, lines.data(), lines.size());
            plat_append_close(&file);
            ::_exit(written ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "limit " << c.limit << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.written ? 1 : 0) << "limit " << c.limit;
        EXPECT_EQ(read_file(path), c.written ? earlier + lines : earlier) << "limit " << c.limit;
    }
    remove_tree(dir);
}
#endif

}  // namespace
