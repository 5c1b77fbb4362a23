// The CGI's settings file, tarvolin.conf: the input is the file's content.
// read_cgi_settings must find what the reference reading finds: lines split
// at LF and numbered from 1, without spaces, tabs and CRs at either end;
// blank lines and "#" lines skipped; every other line "token_version", "="
// and "1.0" or "2.0" (spaces and tabs around either), at most one of them;
// a UTF-8 byte order mark at the very start skipped; anything else, or
// more than 64 KiB, makes the file unusable, naming the first line that is
// wrong (a second token_version line with the line of the first).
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
    cgi_settings want{true, true, false, std::string(), false};
    if (content.size() > 65536) {
        want.usable = false;
        want.problem = "cannot be read (not a regular file, no right to read it, or larger than 65536 bytes)";
        return want;
    }
    if (content.rfind("\xEF\xBB\xBF", 0) == 0)
        content.erase(0, 3);
    int first = 0;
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
        if (eq == std::string::npos || ref_trim(line.substr(0, eq)) != "token_version") {
            want.usable = false;
            want.problem = where + "unknown setting [" + line + "]";
            return want;
        }
        const std::string value = ref_trim(line.substr(eq + 1));
        if (value != "1.0" && value != "2.0" && value != "3.0") {
            want.usable = false;
            want.problem = where + "token_version must be 1.0, 2.0 or 3.0, not [" + value + "]";
            return want;
        }
        if (first) {
            want.usable = false;
            want.problem = where + "token_version already set on line " + std::to_string(first);
            return want;
        }
        first = number;
        want.sealed = value == "2.0";
        want.signed_token = value == "3.0";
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
    FUZZ_CHECK(got.present && got.usable == want.usable && got.sealed == want.sealed &&
                   got.signed_token == want.signed_token && got.problem == want.problem,
               fuzz_show(content) + ": usable " + std::to_string(got.usable) + " sealed " +
                   std::to_string(got.sealed) + " problem " + fuzz_show(got.problem) + ", want usable " +
                   std::to_string(want.usable) + " sealed " + std::to_string(want.sealed) + " problem " +
                   fuzz_show(want.problem));
    return 0;
}
