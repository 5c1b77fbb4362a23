// tarvolin_admin explain over any bytes as a module log. It must never
// crash, and what it writes must hold together: exactly one logon for each
// line that is, by the reference below, a well-formed "Request received."
// line of the module (none for a file that begins as a compressed one
// does, which is refused unread); JSON with every string escaped (nothing but printable
// ASCII and the line ends); for a person, no control byte but the line end.
#include "fuzz_support.h"
#include "explain.h"

#include <cstring>

namespace {

std::string log_path;

// "[Www Mmm dd hh:mm:ss yyyy] XGDKExtSubmit(): Request received.", an
// optional CR, at most 8192 bytes: checked character by character.
bool ref_request_line(std::string line)
{
    if (line.size() > 8192)
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    static const char tail[] = "] XGDKExtSubmit(): Request received.";
    if (line.size() != 25 + sizeof tail - 1 || line[0] != '[' || line.compare(25, std::string::npos, tail) != 0)
        return false;
    const std::string s = line.substr(1, 24);
    static const char* const days = "SunMonTueWedThuFriSat";
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    bool day = false, month = false;
    for (int i = 0; i < 7; ++i)
        day = day || s.compare(0, 3, days + 3 * i, 3) == 0;
    for (int i = 0; i < 12; ++i)
        month = month || s.compare(4, 3, months + 3 * i, 3) == 0;
    const char* shape = "xxx xxx 99 99:99:99 9999";
    for (int i = 0; i < 24; ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == '9' ? !digit : shape[i] != 'x' && s[i] != shape[i])
            return false;
    }
    const auto two = [&](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    return day && month && two(8) >= 1 && two(8) <= 31 && two(11) <= 23 && two(14) <= 59 && two(17) <= 60;
}

std::size_t ref_logons(const std::string& log)
{
    std::size_t count = 0, from = 0;
    while (from < log.size()) {
        std::size_t end = log.find('\n', from);
        if (end == std::string::npos)
            end = log.size();
        count += ref_request_line(log.substr(from, end - from));
        from = end + 1;
    }
    return count;
}

std::size_t occurrences(const std::string& text, const char* what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Whether `log` begins as gzip, bzip2, xz or zstd data does.
bool ref_compressed(const std::string& log)
{
    for (const char* magic : {"\x1f\x8b", "BZh", "\xfd" "7zXZ", "\x28\xb5\x2f\xfd"})
        if (log.compare(0, std::strlen(magic), magic) == 0 && (magic[0] != '\xfd' || (log.size() > 5 && log[5] == 0)))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log_path = fuzz_scratch_dir() + "/module.log";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string log(reinterpret_cast<const char*>(data), size);
    fuzz_write_file(log_path, log);
    const bool compressed = ref_compressed(log);
    const std::size_t want = compressed ? 0 : ref_logons(log);
    for (const bool json : {true, false}) {
        std::string out, err;
        explain_request q;
        q.path = log_path;
        q.json = json;
        q.utc_offset = 3600;
        const int status = explain_log(q, out, err, nullptr);
        FUZZ_CHECK(status == (want ? 0 : 1), "status " + std::to_string(status) + " for " + fuzz_show(log));
        if (compressed || !want) {
            FUZZ_CHECK(!err.empty(), "no word of what is wrong for " + fuzz_show(log));
            if (compressed || out.empty())
                continue;
        }
        for (unsigned char c : out)
            FUZZ_CHECK(c == '\n' || (c >= 32 && c != 127 && (!json || c < 127)), fuzz_show(out));
        if (json) {
            // A bare quote never stands inside a string: each object begins so.
            FUZZ_CHECK(occurrences(out, "{\"schema\": 1, \"logon\": ") == want,
                       std::to_string(want) + " logons expected in " + fuzz_show(out));
            FUZZ_CHECK(out.size() >= 3 && out[0] == '[' && out.compare(out.size() - 2, 2, "]\n") == 0, fuzz_show(out));
        } else {
            FUZZ_CHECK(occurrences(out, "\nlogon: ") + (out.compare(0, 7, "logon: ") == 0) == want, fuzz_show(out));
        }
    }
    return 0;
}
