#include "cgi_handler.h"

#include "diag_log.h"
#include "keyfile.h"
#include "platform.h"
#include "token.h"

#include <cstring>

namespace {

// The whole "NAME=value" entry whose name is exactly `name`.
const char* find_entry(const char* const* env, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (; env && *env; ++env)
        if (std::strncmp(*env, name, length) == 0 && (*env)[length] == '=')
            return *env;
    return nullptr;
}

}  // namespace

std::optional<std::string> get_query_string(const char* const* env)
{
    const char* entry = find_entry(env, "QUERY_STRING");
    return entry ? std::optional<std::string>(entry) : std::nullopt;
}

std::optional<std::string> get_cookie_header(const char* const* env)
{
    const char* entry = find_entry(env, "HTTP_COOKIE");
    return entry ? std::optional<std::string>(entry) : std::nullopt;
}

std::optional<std::string> get_proxy_user(const char* const* env)
{
    const char* entry = find_entry(env, "HTTP_ZQ_USER");
    if (!entry || entry[13] == '\0')
        return std::nullopt;
    return std::string(entry + 13);
}

std::optional<std::string> extract_parameter(const char* name, const std::string& text, char separator)
{
    const std::size_t start = text.find(name);
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t end = text.find(separator, start);
    const std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last non-empty piece between equals signs; the segment starts with
    // the name's own letters, so there is one.
    std::string last;
    std::size_t from = 0;
    while (from <= segment.size()) {
        std::size_t eq = segment.find('=', from);
        if (eq == std::string::npos)
            eq = segment.size();
        if (eq > from)
            last = segment.substr(from, eq - from);
        from = eq + 1;
    }
    std::string value;
    for (char c : last)
        if (c != ' ')
            value += c;
    return value;
}

bool junction_path_acceptable(const std::string& path)
{
    if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path[1] == '\\')
        return false;
    for (char c : path) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127 || c == '?' || c == '#')
            return false;
    }
    return true;
}

junction_list read_junction_list(const char* path)
{
    junction_list list{false, false, {}};
    if (plat_path_missing(path))
        return list;
    list.present = true;
    std::FILE* file = plat_open_regular_text(path);
    if (!file)
        return list;
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= JUNCTION_LIST_MAX_BYTES)
        text.append(chunk, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || text.size() > JUNCTION_LIST_MAX_BYTES)
        return list;
    list.readable = true;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::size_t first = from, last = end;
        while (first < last && (text[first] == ' ' || text[first] == '\t' || text[first] == '\r'))
            ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
            --last;
        if (first < last && text[first] != '#')
            list.paths.push_back(text.substr(first, last - first));
        from = end + 1;
    }
    return list;
}

bool junction_listed(const junction_list& list, const std::string& path)
{
    if (!list.present)
        return true;
    for (const std::string& listed : list.paths)
        if (listed == path)
            return true;
    return false;
}

std::string html_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

std::string logon_page(const std::string& junction, const std::string& user, const std::string& password)
{
    return "Pragma: No-cache\n"
           "Content-type: text/html\n"
           "\n"
           "<HTML>\n"
           "  <script language=\"JavaScript\" type=\"text/javascript\">\n"
           "    function automaticLogin()\n"
           "    {\n"
           "      document.tarvolin.submit();\n"
           "    }\n"
           "  </script>\n"
           "<BODY onLoad=\"automaticLogin()\">\n"
           "<form name=\"tarvolin\" method=\"post\" action=\"" + html_escape(junction) +
           "/scripts/wgate/tarvolinauth/~====\">\n"
           "  <input type=hidden name=\"~SERVICEUNIQUE[1]\" value=\"tarvolinauth\">\n"
           "  <input type=hidden name=\"~login\" value=\"" + html_escape(user) + "\">\n"
           "  <input name=\"~logininput\" type=\"hidden\" value= \"1\">\n"
           "  <input type=hidden name=\"~password\" value=\"" + html_escape(password) + "\">\n"
           "  <input name=\"~passwdinput\" type=\"hidden\" value= \"1\">\n"
           "  <input type=hidden name=\"~OkCode=/0\"   value=\"Logon\">\n"
           "</form>\n"
           "</BODY>\n"
           "</HTML>\n";
}

std::string redirect(const std::string& junction)
{
    return "Status: 302 Redirected\n"
           "Location: " + junction + "/scripts/wgate/tarvolinauth/!\n"
           "\n";
}

}  // namespace

cgi_token cgi_issue_token(const des_key_schedule& schedule, const std::string& user, std::int32_t now)
{
    if (user.size() > CGI_MAX_USER_NAME)
        return cgi_token{CGI_TOKEN_NAME_TOO_LONG, std::string(), 0};
    const std::string time_text = std::to_string(now);
    std::string text = IssueToken(&schedule, "1.0", user.c_str(), time_text.c_str());
    const std::size_t length = text.size();
    // The gateway would refuse such a token without saying why.
    if (length > TOKEN_TEXT_MAX)
        return cgi_token{CGI_TOKEN_TEXT_TOO_LONG, std::string(), length};
    return cgi_token{CGI_TOKEN_ISSUED, text, length};
}

int cgi_run(const std::string& install_dir, const char* const* env, std::FILE* out)
{
    const std::string key_path = plat_install_path(install_dir, "SAP/etc/tarvolin.key");
    const std::string log_path = plat_install_path(install_dir, "SAP/log/tarvolin.log");
    const std::string list_path = plat_install_path(install_dir, "SAP/etc/tarvolin.junctions");

    diag_log log = diag_log_off();
    diag_log_open(&log, log_path.c_str());
    diag_log_line(&log, "main", "CGI invoked.");

    const std::optional<std::string> query = get_query_string(env);
    if (query)
        diag_log_line(&log, "main", "QUERY_STRING is %s.", log_value(*query).c_str());
    else
        diag_log_line(&log, "main", "could not read the QUERY_STRING.");

    const std::optional<std::string> path = extract_parameter("path=", query.value_or(""), '&');
    bool has_junction = path && junction_path_acceptable(*path);
    if (has_junction) {
        const junction_list list = read_junction_list(list_path.c_str());
        if (list.present && !list.readable) {
            diag_log_line(&log, "main", "junction list %s cannot be read; no junction path is accepted.",
                          log_value(list_path).c_str());
            has_junction = false;
        } else if (!junction_listed(list, *path)) {
            diag_log_line(&log, "main", "junction path %s is not in the junction list.", log_value(*path).c_str());
            has_junction = false;
        }
    }
    const std::string junction = has_junction ? *path : std::string();
    if (has_junction)
        diag_log_line(&log, "main", "junction path is %s.", log_value(junction).c_str());
    else
        diag_log_line(&log, "main", "could not read the junction path.");

    const std::optional<std::string> user = get_proxy_user(env);
    if (user)
        diag_log_line(&log, "main", "Kelvandrix user name is %s.", log_value(*user).c_str());
    else
        diag_log_line(&log, "main", "could not read the Kelvandrix user name.");

    const std::optional<des_key_schedule> schedule = load_shared_key(key_path.c_str());
    if (!schedule)
        diag_log_line(&log, "main", "Unable to open shared encryption key.");

    std::string password = "NULL";
    if (schedule && user) {
        const cgi_token token = cgi_issue_token(*schedule, *user, plat_time_now());
        if (token.status == CGI_TOKEN_ISSUED)
            password = token.text;
        else if (token.status == CGI_TOKEN_NAME_TOO_LONG)
            diag_log_line(&log, "main", "Kelvandrix user name is longer than %d bytes; no token issued.",
                          CGI_MAX_USER_NAME);
        else
            diag_log_line(&log, "main",
                          "Kelvandrix user name is too long for the gateway: its token has %d characters, "
                          "more than %d; no token issued.",
                          static_cast<int>(token.length), static_cast<int>(TOKEN_TEXT_MAX));
    }

    const std::optional<std::string> cookies = get_cookie_header(env);
    const bool session = cookies && extract_parameter("~session", *cookies, ';');

    // A write that fails (the server stopped reading) ends the response;
    // the run goes on to its last log line.
    if (session) {
        diag_log_line(&log, "main", "Sending complete redirect to SAP ITS server back to browser.");
        // Nothing more is logged: the request's lines are on disk before the
        // page that leads the browser on to the gateway.
        diag_log_flush(&log);
        plat_text_out(out, logon_page(junction, user.value_or("NULL"), password));
    } else {
        plat_text_out(out, redirect(junction));
        diag_log_line(&log, "main", "SAP ITS session cookie not present.  Redirecting to SAP ITS server.");
    }
    diag_log_close(&log);
    return 0;
}
