// One CGI request. The input is a flags byte, then pieces split at zero
// bytes: the values of QUERY_STRING, HTTP_COOKIE and HTTP_ZQ_USER, the
// junction list, and further raw environment entries, which come first in
// the environment (so "QUERY_STRING=..." among them is the one found). The
// flags say which variables are set and the state of the junction list, the
// key file and the log file.
//
// The response must be exactly the page or the redirect that the request's
// rules give, with the reference reading of the environment; the page's
// password must be "NULL" or the token that OpenSSL gives for "1.0", the
// user and a second between the start and the end of the run. The log must
// hold whole, well-formed lines, exactly those of the request.
#include "fuzz_support.h"
#include "cgi_handler.h"
#include "layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

enum {
    HAS_QUERY = 1,
    HAS_COOKIE = 2,
    HAS_USER = 4,
    HAS_LIST = 8,
    LIST_UNREADABLE = 16,  // a directory where the list would be
    KEY_SHIFT = 5,         // two bits: the key file, one of key_texts
    LOG_REFUSED = 128,     // a directory where the log would be
};

std::string install_dir, key_path, log_path, list_path;
int key_written = -1;

// A good key, an empty file, 31 characters (too short), a good key line
// with its line end and a second line.
std::string key_text(int state)
{
    switch (state) {
    case 0: return FUZZ_KEY_TEXT;
    case 1: return "";
    case 2: return std::string(FUZZ_KEY_TEXT, 31);
    default: return std::string(FUZZ_KEY_TEXT) + "\r\n" + std::string(FUZZ_KEY_TEXT).substr(3) + "\n";
    }
}

std::optional<std::string> ref_entry(const std::vector<std::string>& env, const std::string& name)
{
    for (const std::string& entry : env)
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry;
    return std::nullopt;
}

// The value of `name` in `text`: from its first occurrence up to the next
// `separator`, the last run of bytes between equals signs, read from the
// segment's end backwards, without its spaces.
std::optional<std::string> ref_parameter(const std::string& name, const std::string& text, char separator)
{
    const std::size_t at = text.find(name);
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t end = at;
    while (end < text.size() && text[end] != separator)
        ++end;
    // Equals signs at the end leave empty pieces only.
    while (end > at && text[end - 1] == '=')
        --end;
    std::size_t begin = end;
    while (begin > at && text[begin - 1] != '=')
        --begin;
    std::string value(text, begin, end - begin);
    value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
    return value;
}

// "/" and then neither "/" nor a backslash; nothing that ends a header line
// or the path.
bool ref_junction_acceptable(const std::string& path)
{
    if (path.size() < 2 || path.front() != '/' || std::string("/\\").find(path[1]) != std::string::npos)
        return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        const unsigned char b = static_cast<unsigned char>(c);
        return b <= 0x1F || b == 0x7F || c == '?' || c == '#';
    });
}

std::vector<std::string> ref_list_paths(const std::string& text)
{
    std::vector<std::string> paths;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
            if (line[0] != '#')
                paths.push_back(line);
        }
        from = end + 1;
    }
    return paths;
}

// The five characters that the page writes as character references.
std::string ref_html(const std::string& text)
{
    static const char special[] = "&<>\"'";
    static const char* const reference[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find_first_of(special, from)) != std::string::npos; from = at + 1)
        out += text.substr(from, at - from) + reference[std::strchr(special, text[at]) - special];
    return out + text.substr(from);
}

// The response is written as text: a line end inside a value becomes CR LF
// like the page's own, which the fixtures hold already.
std::string ref_text_mode(const std::string& value)
{
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = value.find('\n', from)) != std::string::npos; from = at + 1)
        out += value.substr(from, at - from) + "\r\n";
    return out + value.substr(from);
}

std::string ref_page(const std::string& junction, const std::string& user, const std::string& password)
{
    return fuzz_fill(fuzz_fixture("logon_page.txt"), {{"junction", ref_text_mode(ref_html(junction))},
                                                      {"user", ref_text_mode(ref_html(user))},
                                                      {"password", ref_text_mode(ref_html(password))}});
}

std::string ref_redirect(const std::string& junction)
{
    return fuzz_fill(fuzz_fixture("redirect.txt"), {{"junction", ref_text_mode(junction)}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    install_dir = fuzz_scratch_dir() + "/";
    key_path = install_dir + LAYOUT_KEY_FILE;
    log_path = install_dir + LAYOUT_LOG_FILE;
    list_path = install_dir + LAYOUT_JUNCTIONS_FILE;
    for (const std::string* file : {&key_path, &log_path, &list_path})
        fuzz_make_dirs(file->substr(0, file->rfind('/')));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    std::vector<std::string> pieces(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    pieces.resize(pieces.size() < 4 ? 4 : pieces.size());

    // The environment.
    std::vector<std::string> env(pieces.begin() + 4, pieces.end());
    if (flags & HAS_QUERY)
        env.push_back("QUERY_STRING=" + pieces[0]);
    if (flags & HAS_COOKIE)
        env.push_back("HTTP_COOKIE=" + pieces[1]);
    if (flags & HAS_USER)
        env.push_back("HTTP_ZQ_USER=" + pieces[2]);
    std::vector<const char*> envp;
    for (const std::string& entry : env)
        envp.push_back(entry.c_str());
    envp.push_back(nullptr);

    // The files.
    const int key_state = (flags >> KEY_SHIFT) & 3;
    if (key_state != key_written) {
        fuzz_write_file(key_path, key_text(key_state));
        key_written = key_state;
    }
    fuzz_remove(list_path);
    if (flags & LIST_UNREADABLE)
        fuzz_make_dirs(list_path);
    else if (flags & HAS_LIST)
        fuzz_write_file(list_path, pieces[3]);
    fuzz_remove(log_path);
    if (flags & LOG_REFUSED)
        fuzz_make_dirs(log_path);

    char* response_text = nullptr;
    std::size_t response_size = 0;
    std::FILE* out = ::open_memstream(&response_text, &response_size);
    FUZZ_CHECK(out != nullptr, "open_memstream");
    const std::time_t from = std::time(nullptr);
    const int status = cgi_run(install_dir, envp.data(), out);
    const std::time_t to = std::time(nullptr);
    std::fclose(out);
    const std::string response(response_text, response_size);
    std::free(response_text);
    FUZZ_CHECK(status == 0, "exit status " + std::to_string(status));

    // What the request must give.
    std::vector<std::string> want_log;
    auto log = [&](const std::string& message) { want_log.push_back("main(): " + message); };
    log("CGI invoked.");
    const std::optional<std::string> query = ref_entry(env, "QUERY_STRING");
    log(query ? "QUERY_STRING is " + ref_log_value(*query) + "." : "could not read the QUERY_STRING.");
    const std::optional<std::string> path = ref_parameter("path=", query.value_or(""), '&');
    bool has_junction = path && ref_junction_acceptable(*path);
    if (has_junction && (flags & LIST_UNREADABLE)) {
        log("junction list " + ref_log_value(list_path) + " cannot be read; no junction path is accepted.");
        has_junction = false;
    } else if (has_junction && (flags & HAS_LIST)) {
        bool listed = false;
        for (const std::string& p : ref_list_paths(pieces[3]))
            listed = listed || p == *path;
        if (!listed)
            log("junction path " + ref_log_value(*path) + " is not in the junction list.");
        has_junction = listed;
    }
    const std::string junction = has_junction ? *path : "";
    log(has_junction ? "junction path is " + ref_log_value(junction) + "." : "could not read the junction path.");

    std::optional<std::string> user = ref_entry(env, "HTTP_ZQ_USER");
    if (user)
        user = user->substr(13);
    if (user && user->empty())
        user.reset();
    log(user ? "Kelvandrix user name is " + ref_log_value(*user) + "." : "could not read the Kelvandrix user name.");

    const bool key_usable = key_state == 0 || key_state == 3;
    if (!key_usable)
        log("Unable to open shared encryption key.");
    std::vector<std::string> passwords = {"NULL"};
    if (key_usable && user) {
        const std::size_t plain = 6 + user->size() + std::to_string(static_cast<std::int32_t>(from)).size();
        const std::size_t token_size = ((plain + 7) / 8 * 8 + 2) / 3 * 4;
        if (user->size() > 255)
            log("Kelvandrix user name is longer than 255 bytes; no token issued.");
        else if (token_size > 254)
            log("Kelvandrix user name is too long for the gateway: its token has " + std::to_string(token_size) +
                " characters, more than 254; no token issued.");
        else {
            passwords.clear();
            for (std::time_t t = from; t <= to; ++t)
                passwords.push_back(ref_token_text(FUZZ_KEY, "1.0", *user,
                                                   std::to_string(static_cast<std::int32_t>(t))));
        }
    }

    const std::optional<std::string> cookies = ref_entry(env, "HTTP_COOKIE");
    const bool session = cookies && ref_parameter("~session", *cookies, ';');
    std::vector<std::string> responses;
    if (session) {
        log("Sending complete redirect to SAP ITS server back to browser.");
        for (const std::string& password : passwords)
            responses.push_back(ref_page(junction, user.value_or("NULL"), password));
    } else {
        log("SAP ITS session cookie not present.  Redirecting to SAP ITS server.");
        responses.push_back(ref_redirect(junction));
    }
    if (flags & LOG_REFUSED)
        want_log.clear();

    bool matched = false;
    for (const std::string& r : responses)
        matched = matched || r == response;
    if (!matched) {
        std::size_t at = 0;
        while (at < response.size() && at < responses[0].size() && response[at] == responses[0][at])
            ++at;
        fuzz_fail("response", "differs from byte " + std::to_string(at) + ":\n" + fuzz_show(response) + "\nwant " +
                                  fuzz_show(responses[0]) +
                                  (responses.size() > 1 ? " (or the token of the next second)" : ""));
    }

    const std::string log_text = (flags & LOG_REFUSED) ? std::string() : fuzz_read_file(log_path);
    fuzz_check_lines("CGI log", fuzz_log_lines(log_text, ref_stamps(from, to)), want_log);
    return 0;
}
