// The CGI's settings file, tarvolin.conf: the input is the file's content.
// read_cgi_settings must find what the reference reading finds: lines split
// at LF and numbered from 1, without spaces, tabs and CRs at either end;
// blank lines and "#" lines skipped; every other line "token_version", "="
// and "1.0", "2.0" or "3.0", or "syslog", "=" and "yes" or "no" (spaces and
// tabs around either), at most one of each; a UTF-8 byte order mark at the
// very start skipped; anything else, or more than 64 KiB, makes the file
// unusable, naming the first line that is wrong (a second line of one
// setting with the line of the first).
#include "fuzz_support.h"
#include "cgi_handler.h"

namespace {

std::string settings_path;

std::string ref_trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

cgi_settings ref_settings(std::string content)
{
    cgi_settings want{true, true, TOKEN_FORMAT_1_0, std::string(), false};
    // What was read so far stays, as the CGI leaves it.
    auto refuse = [&want](std::string problem) {
        want.usable = false;
        want.problem = std::move(problem);
        return want;
    };
    if (content.size() > 65536)
        return refuse("cannot be read (not a regular file, no right to read it, or larger than 65536 bytes)");
    if (content.rfind("\xEF\xBB\xBF", 0) == 0)
        content.erase(0, 3);
    int token_version_line = 0, syslog_line = 0;
    std::size_t from = 0;
    for (int number = 1; from < content.size(); ++number) {
        std::size_t end = content.find('\n', from);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = ref_trim(content.substr(from, end - from));
        from = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? std::string() : ref_trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : ref_trim(line.substr(eq + 1));
        const bool syslog = key == "syslog";
        if (!syslog && key != "token_version")
            return refuse(where + "unknown setting [" + line + "]");
        const bool known = syslog ? value == "yes" || value == "no" : value == "1.0" || value == "2.0" || value == "3.0";
        if (!known)
            return refuse(where + key + (syslog ? " must be yes or no" : " must be 1.0, 2.0 or 3.0") + ", not [" +
                          value + "]");
        int& seen = syslog ? syslog_line : token_version_line;
        if (seen)
            return refuse(where + key + " already set on line " + std::to_string(seen));
        seen = number;
        if (syslog) {
            want.syslog = value == "yes";
        } else {
            want.format = value == "3.0" ? TOKEN_FORMAT_3_0 : value == "2.0" ? TOKEN_FORMAT_2_0 : TOKEN_FORMAT_1_0;
        }
    }
    return want;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    settings_path = fuzz_scratch_dir() + "/tarvolin.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    fuzz_write_file(settings_path, content);
    const cgi_settings got = read_cgi_settings(settings_path.c_str());
    const cgi_settings want = ref_settings(content);
    FUZZ_CHECK(got.present && got.usable == want.usable && got.format == want.format && got.syslog == want.syslog &&
                   got.problem == want.problem,
               fuzz_show(content) + ": usable " + std::to_string(got.usable) + " format " +
                   std::to_string(got.format) + " syslog " + std::to_string(got.syslog) + " problem " +
                   fuzz_show(got.problem) + ", want usable " + std::to_string(want.usable) + " format " +
                   std::to_string(want.format) + " syslog " + std::to_string(want.syslog) + " problem " +
                   fuzz_show(want.problem));
    return 0;
}
