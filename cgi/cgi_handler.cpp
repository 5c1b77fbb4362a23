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
        if (b < 32 || b == 127)
            return false;
    }
    return true;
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

int cgi_run(const std::string& install_dir, const char* const* env)
{
    const std::string key_path = plat_install_path(install_dir, "SAP/etc/tarvolin.key");
    const std::string log_path = plat_install_path(install_dir, "SAP/log/tarvolin.log");

    diag_log log = diag_log_off();
    diag_log_open(&log, log_path.c_str());
    diag_log_line(&log, "main", "CGI invoked.");

    const std::optional<std::string> query = get_query_string(env);
    if (query)
        diag_log_line(&log, "main", "QUERY_STRING is %s.", query->c_str());
    else
        diag_log_line(&log, "main", "could not read the QUERY_STRING.");

    const std::optional<std::string> path = extract_parameter("path=", query.value_or(""), '&');
    const bool has_junction = path && junction_path_acceptable(*path);
    const std::string junction = has_junction ? *path : std::string();
    if (has_junction)
        diag_log_line(&log, "main", "junction path is %s.", junction.c_str());
    else
        diag_log_line(&log, "main", "could not read the junction path.");

    const std::optional<std::string> user = get_proxy_user(env);
    if (user)
        diag_log_line(&log, "main", "Kelvandrix user name is %s.", user->c_str());
    else
        diag_log_line(&log, "main", "could not read the Kelvandrix user name.");

    const std::optional<des_key_schedule> schedule = load_shared_key(key_path.c_str());
    if (!schedule)
        diag_log_line(&log, "main", "Unable to open shared encryption key.");

    std::string password = "NULL";
    if (schedule && user) {
        // A longer name would not fit the token, and cutting it could name
        // another user: no token then.
        if (user->size() > CGI_MAX_USER_NAME) {
            diag_log_line(&log, "main", "Kelvandrix user name is longer than %d bytes; no token issued.",
                          CGI_MAX_USER_NAME);
        } else {
            const std::string now = std::to_string(plat_time_now());
            password = IssueToken(&*schedule, "1.0", user->c_str(), now.c_str());
        }
    }

    const std::optional<std::string> cookies = get_cookie_header(env);
    const bool session = cookies && extract_parameter("~session", *cookies, ';');

    if (session) {
        diag_log_line(&log, "main", "Sending complete redirect to SAP ITS server back to browser.");
        plat_text_out(stdout, logon_page(junction, user.value_or("NULL"), password));
    } else {
        plat_text_out(stdout, redirect(junction));
        diag_log_line(&log, "main", "SAP ITS session cookie not present.  Redirecting to SAP ITS server.");
    }
    diag_log_close(&log);
    return 0;
}
