#include "cgi_handler.h"

#include "central_fields.h"
#include "central_log.h"
#include "diag_log.h"
#include "keyfile.h"
#include "layout.h"
#include "os_random.h"
#include "platform.h"
#include "signkey.h"
#include "token.h"
#include "wipe.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

// Environment lookups over `env` ("NAME=value" texts ending with a null
// pointer), names compared exactly (case-sensitive). Texts are copied as
// they stand: no percent-decoding, no trimming.

// The whole "QUERY_STRING=..." entry, or nothing.
std::optional<std::string> get_query_string(const char* const* env)
{
    const char* entry = find_entry(env, "QUERY_STRING");
    return entry ? std::optional<std::string>(entry) : std::nullopt;
}

// The whole "HTTP_COOKIE=..." entry, or nothing.
std::optional<std::string> get_cookie_header(const char* const* env)
{
    const char* entry = find_entry(env, "HTTP_COOKIE");
    return entry ? std::optional<std::string>(entry) : std::nullopt;
}

// The value of HTTP_ZQ_USER; nothing when it is absent or empty.
std::optional<std::string> get_proxy_user(const char* const* env)
{
    const char* entry = find_entry(env, "HTTP_ZQ_USER");
    if (!entry || entry[13] == '\0')
        return std::nullopt;
    return std::string(entry + 13);
}

// The value of parameter `name` (which ends in "=" for the query, as in
// "path=") in `text`: the first occurrence anywhere, up to the next
// `separator`, split at "=" with empty pieces dropped, the last piece kept,
// spaces removed. Nothing when `name` does not occur.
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

// Whether `path` may serve as the junction path: it begins with "/", has a
// second character that is neither "/" nor a backslash, and holds no control
// character (below 32, or 127), which could split a header line, and no "?"
// or "#", which would end the path and send the token somewhere else.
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

enum small_file_status { SMALL_FILE_MISSING, SMALL_FILE_FOLDER_CLOSED, SMALL_FILE_UNREADABLE, SMALL_FILE_READ };

// The whole of a small settings file, as bytes on every build (no line end
// translation, and a Ctrl-Z does not end it): missing (neither a file nor
// a link is there), hidden in a folder that may not be searched,
// unreadable (a dangling link, not a regular file, no right to read it, a
// read error, more than `max_bytes`), or read into `text`.
small_file_status read_small_file(const char* path, std::size_t max_bytes, std::string& text)
{
    const plat_path_state state = plat_path_lookup(path);
    if (state == PLAT_PATH_MISSING)
        return SMALL_FILE_MISSING;
    if (state == PLAT_PATH_FOLDER_CLOSED)
        return SMALL_FILE_FOLDER_CLOSED;
    std::FILE* file = plat_open_regular_binary(path);
    if (!file)
        return SMALL_FILE_UNREADABLE;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= max_bytes)
        text.append(chunk, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed || text.size() > max_bytes ? SMALL_FILE_UNREADABLE : SMALL_FILE_READ;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// `text` without the white space at either end.
std::string trimmed(const std::string& text, std::size_t first, std::size_t last)
{
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The lines of `text` without white space at either end, each with its
// number from 1; blank lines and "#" lines are left out.
std::vector<std::pair<int, std::string>> content_lines(const std::string& text)
{
    std::vector<std::pair<int, std::string>> lines;
    std::size_t from = 0;
    for (int number = 1; from < text.size(); ++number) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text, from, end);
        if (!line.empty() && line[0] != '#')
            lines.emplace_back(number, std::move(line));
        from = end + 1;
    }
    return lines;
}

}  // namespace

line_list read_line_list(const char* path)
{
    line_list list{false, false, false, {}};
    std::string text;
    const small_file_status status = read_small_file(path, LINE_LIST_MAX_BYTES, text);
    list.present = status != SMALL_FILE_MISSING;
    list.folder_closed = status == SMALL_FILE_FOLDER_CLOSED;
    list.readable = status == SMALL_FILE_READ;
    if (list.readable)
        for (auto& line : content_lines(text))
            list.entries.push_back(std::move(line.second));
    return list;
}

cgi_settings read_cgi_settings(const char* path)
{
    cgi_settings settings{false, true, TOKEN_FORMAT_1_0, std::string(), false};
    std::string text;
    const small_file_status status = read_small_file(path, CGI_SETTINGS_MAX_BYTES, text);
    settings.present = status != SMALL_FILE_MISSING;
    // The byte order mark that Notepad writes before the first line.
    static const char bom[] = "\xEF\xBB\xBF";
    if (text.compare(0, sizeof bom - 1, bom) == 0)
        text.erase(0, sizeof bom - 1);
    if (status == SMALL_FILE_FOLDER_CLOSED) {
        settings.usable = false;
        settings.problem = "cannot be looked at: no right to search its folder";
        return settings;
    }
    if (status == SMALL_FILE_UNREADABLE) {
        settings.usable = false;
        settings.problem = "cannot be read (not a regular file, no right to read it, or larger than " +
                           std::to_string(CGI_SETTINGS_MAX_BYTES) + " bytes)";
        return settings;
    }
    // A setting given twice makes the file unusable: neither line wins.
    int token_version_line = 0, syslog_line = 0;
    for (const auto& [number, line] : content_lines(text)) {
        const std::size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trimmed(line, 0, eq);
        const std::string value = eq == std::string::npos ? std::string() : trimmed(line, eq + 1, line.size());
        const std::string where = "line " + std::to_string(number) + ": ";
        if (key == "syslog" && eq != std::string::npos) {
            if (value != "yes" && value != "no") {
                settings.usable = false;
                settings.problem = where + "syslog must be yes or no, not [" + value + "]";
                return settings;
            }
            if (syslog_line) {
                settings.usable = false;
                settings.problem = where + "syslog already set on line " + std::to_string(syslog_line);
                return settings;
            }
            syslog_line = number;
            settings.syslog = value == "yes";
            continue;
        }
        if (key != "token_version" || eq == std::string::npos) {
            settings.usable = false;
            settings.problem = where + "unknown setting [" + line + "]";
            return settings;
        }
        const std::optional<token_format> format = token_format_named(value);
        if (!format) {
            settings.usable = false;
            settings.problem = where + "token_version must be " + token_version_list("or") + ", not [" + value + "]";
            return settings;
        }
        if (token_version_line) {
            settings.usable = false;
            settings.problem = where + "token_version already set on line " + std::to_string(token_version_line);
            return settings;
        }
        token_version_line = number;
        settings.format = *format;
    }
    return settings;
}

namespace {

// Whether `list` lets `entry` through: always without a list, else only an
// entry that it names exactly.
bool line_listed(const line_list& list, const std::string& entry)
{
    if (!list.present)
        return true;
    for (const std::string& listed : list.entries)
        if (listed == entry)
            return true;
    return false;
}

// The value of REMOTE_ADDR, the address the request came from as the web
// server reports it; nothing when it is absent or empty.
std::optional<std::string> get_remote_address(const char* const* env)
{
    const char* entry = find_entry(env, "REMOTE_ADDR");
    if (!entry || entry[12] == '\0')
        return std::nullopt;
    return std::string(entry + 12);
}

// `address` with the IPv6 mapped form of an IPv4 address (::ffff:a.b.c.d,
// any case) written as the plain IPv4 address.
std::string plain_address(const std::string& address)
{
    static const char mapped[] = "::ffff:";
    const std::size_t length = sizeof mapped - 1;
    if (address.size() <= length || address.find(':', length) != std::string::npos ||
        address.find('.', length) == std::string::npos)
        return address;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != mapped[i])
            return address;
    return address.substr(length);
}

// Whether the proxy list lets a request from `address` through: only a
// present, readable list that names it. An IPv4 address in its IPv6 mapped
// form (::ffff:192.0.2.1, as a server listening on an IPv6 socket reports
// it) counts as the plain IPv4 address, in the list and in `address` alike.
bool proxy_listed(const line_list& list, const std::string& address)
{
    if (!list.present || !list.readable)
        return false;
    const std::string wanted = plain_address(address);
    for (const std::string& listed : list.entries)
        if (plain_address(listed) == wanted)
            return true;
    return false;
}

// `text` with & < > " ' written as character references.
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

// The answer to a request from an address that the proxy list leaves out.
const char refusal_page[] = "Status: 403 Forbidden\n"
                            "Content-type: text/plain\n"
                            "\n"
                            "Forbidden: this service answers the sign-on proxy only.\n";
// The answer to every request while the proxy list cannot be read: the
// request's address is not the cause, and only the log can say what is.
const char unreadable_list_page[] = "Status: 403 Forbidden\n"
                                    "Content-type: text/plain\n"
                                    "\n"
                                    "Forbidden: the sign-on service cannot serve requests now; its log says why.\n";

std::string redirect(const std::string& junction)
{
    return "Status: 302 Redirected\n"
           "Location: " + junction + "/scripts/wgate/tarvolinauth/!\n"
           "\n";
}

// The token `text`, when the gateway takes it.
cgi_token issued(std::string text)
{
    const std::size_t length = text.size();
    // The gateway would refuse such a token without saying why.
    if (length > TOKEN_TEXT_MAX)
        return cgi_token{CGI_TOKEN_TEXT_TOO_LONG, std::string(), length};
    return cgi_token{CGI_TOKEN_ISSUED, text, length};
}

// The central log's line of a request ("syslog = yes"): "request
// result=... reason=..." with the proxy's user name, the client address and
// the token's version, when there are.
void central_request(const char* result, const char* reason, const std::optional<std::string>& user,
                     const std::optional<std::string>& remote, const char* version)
{
    std::string line = "request";
    central_field(line, "result", result);
    central_field(line, "reason", reason);
    if (user)
        central_field(line, "user", *user);
    if (remote)
        central_field(line, "remote", *remote);
    if (version)
        central_field(line, "version", version);
    central_field(line, "host", plat_host_name());
    plat_central_log(std::strcmp(result, "issued") == 0 ? CENTRAL_INFO : CENTRAL_WARNING, line);
}

}  // namespace

cgi_token cgi_issue_token(token_format format, const cgi_issuer_keys& keys, const std::string& user,
                          std::int32_t now, const std::string& audience)
{
    if (user.size() > CGI_MAX_USER_NAME)
        return cgi_token{CGI_TOKEN_NAME_TOO_LONG, std::string(), 0};
    const std::string time_text = std::to_string(now);
    switch (format) {
    case TOKEN_FORMAT_1_0:
        if (!keys.shared)
            break;
        return issued(IssueToken(&keys.shared->schedule, token_facts(format).version, user.c_str(), time_text.c_str()));
    case TOKEN_FORMAT_2_0: {
        if (!keys.shared)
            break;
        sha256_digest seal_key = shared_key_seal(*keys.shared);
        const auto wipe_seal_key = wipe_at_exit(seal_key);
        return issued(IssueSealedToken(seal_key, user.c_str(), time_text.c_str()));
    }
    case TOKEN_FORMAT_3_0:
        if (!keys.signing)
            break;
        return issued(
            IssueSignedToken(keys.signing->seed, keys.signing->public_key.data(), user.c_str(), time_text.c_str()));
    case TOKEN_FORMAT_3_1: {
        if (!keys.signing)
            break;
        if (audience.size() > TOKEN_AUDIENCE_MAX || audience.find('\0') != std::string::npos)
            return cgi_token{CGI_TOKEN_AUDIENCE_UNFIT, std::string(), 0};
        token_binding binding{audience, {}};
        if (!plat_os_random(binding.nonce, sizeof binding.nonce))
            return cgi_token{CGI_TOKEN_NO_NONCE, std::string(), 0};
        return issued(IssueBoundToken(keys.signing->seed, keys.signing->public_key.data(), user.c_str(),
                                      time_text.c_str(), binding));
    }
    }
    return cgi_token{CGI_TOKEN_NO_KEY, std::string(), 0};
}

int cgi_run(const std::string& install_dir, const char* const* env, std::FILE* out)
{
    const std::string key_path = plat_install_path(install_dir, LAYOUT_KEY_FILE);
    const std::string log_path = plat_install_path(install_dir, LAYOUT_LOG_FILE);
    const std::string proxies_path = plat_install_path(install_dir, LAYOUT_PROXIES_FILE);
    const std::string list_path = plat_install_path(install_dir, LAYOUT_JUNCTIONS_FILE);
    const std::string settings_path = plat_install_path(install_dir, LAYOUT_SETTINGS_FILE);

    diag_log log = diag_log_off();
    diag_log_open(&log, log_path.c_str());
    diag_log_line(&log, "main", "CGI invoked.");
    // Read first, for the central log of a refused request too; a problem
    // is logged where the token's version is needed.
    const cgi_settings settings = read_cgi_settings(settings_path.c_str());

    // The second lock behind the web server's own address restriction.
    // Only where nothing is, neither a file nor a link, is there no list: a
    // list that cannot be read, whatever the reason (a dangling link, a link
    // into a folder closed to this account, a folder on the way closed),
    // might list anyone or no one, and refuses every request.
    const line_list proxies = read_line_list(proxies_path.c_str());
    if (proxies.present) {
        const std::optional<std::string> remote = get_remote_address(env);
        if (!proxies.readable || !remote || !proxy_listed(proxies, *remote)) {
            const std::optional<std::string> claimed = get_proxy_user(env);
            if (!proxies.readable)
                diag_log_line(&log, "main", "proxy list %s cannot be read; request refused.",
                              log_value(proxies_path).c_str());
            else
                diag_log_line(&log, "main", "request from %s (user name %s) is not from an address in the proxy list; "
                              "refused.", remote ? log_value(*remote).c_str() : "an unknown address",
                              claimed ? log_value(*claimed).c_str() : "none");
            if (proxies.readable)
                plat_text_out(out, refusal_page, sizeof refusal_page - 1);
            else
                plat_text_out(out, unreadable_list_page, sizeof unreadable_list_page - 1);
            diag_log_close(&log);
            if (settings.syslog)
                central_request("refused", proxies.readable ? "not-in-proxy-list" : "proxy-list-unreadable",
                                claimed, remote, nullptr);
            return 0;
        }
    }

    const std::optional<std::string> query = get_query_string(env);
    if (query)
        diag_log_line(&log, "main", "QUERY_STRING is %s.", log_value(*query).c_str());
    else
        diag_log_line(&log, "main", "could not read the QUERY_STRING.");

    const std::optional<std::string> path = extract_parameter("path=", query.value_or(""), '&');
    bool has_junction = path && junction_path_acceptable(*path);
    if (has_junction) {
        const line_list list = read_line_list(list_path.c_str());
        if (list.folder_closed) {
            diag_log_line(&log, "main",
                          "junction list %s cannot be looked at: no right to search its folder, so whether there "
                          "is a list is unknown; no junction path is accepted.",
                          log_value(list_path).c_str());
            has_junction = false;
        } else if (list.present && !list.readable) {
            diag_log_line(&log, "main", "junction list %s cannot be read; no junction path is accepted.",
                          log_value(list_path).c_str());
            has_junction = false;
        } else if (!line_listed(list, *path)) {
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

    // Only the key the format is issued under is read: for 3.0 the signing
    // key alone, not the key file.
    const token_key issuer_key = token_facts(settings.format).key;
    std::optional<shared_key> key;
    const std::string sign_path = plat_install_path(install_dir, LAYOUT_SIGN_KEY_FILE);
    sign_file_status sign_found = SIGN_FILE_OK;
    // Made in place, so that no copy of the private key is left behind.
    std::optional<signing_key> sign_key =
        issuer_key == TOKEN_KEY_PAIR ? read_signing_key(sign_path.c_str(), &sign_found) : std::nullopt;
    // Both wiped however the request ends, a token issued or not.
    const auto wipe_sign_key = wipe_at_exit(sign_key);
    const auto wipe_key = wipe_at_exit(key);
    switch (issuer_key) {
    case TOKEN_KEY_PAIR:
        if (!sign_key)
            diag_log_line(&log, "main", "Unable to open signing key %s: %s; no token issued.",
                          log_value(sign_path).c_str(), sign_file_problem(sign_found));
        break;
    case TOKEN_KEY_SHARED: {
        key_file_report key_found;
        key = load_shared_key(key_path.c_str(), &key_found);
        key_file_note_missing(key_path.c_str(), key_found);
        if (!key)
            diag_log_line(&log, "main", "Unable to open shared encryption key.");
        break;
    }
    }

    if (!settings.usable)
        diag_log_line(&log, "main", "settings file %s %s; no token issued.", log_value(settings_path).c_str(),
                      log_value(settings.problem).c_str());

    std::string password = "NULL";
    // Why no token is issued, for the central log: the first of these that holds.
    const char* no_token = !user                ? "no-user"
                           : !(key || sign_key) ? "key-unusable"
                           : !settings.usable   ? "settings-unusable"
                                                : nullptr;
    if ((key || sign_key) && user && settings.usable) {
        const cgi_issuer_keys keys{key ? &*key : nullptr, sign_key ? &*sign_key : nullptr};
        const cgi_token token = cgi_issue_token(settings.format, keys, *user, plat_time_now(), junction);
        if (sign_key)
            crypto_wipe(sign_key->seed, sizeof sign_key->seed);
        switch (token.status) {
        case CGI_TOKEN_ISSUED:
            password = token.text;
            break;
        case CGI_TOKEN_NAME_TOO_LONG:
            diag_log_line(&log, "main", "Kelvandrix user name is longer than %d bytes; no token issued.",
                          CGI_MAX_USER_NAME);
            no_token = "name-too-long";
            break;
        case CGI_TOKEN_TEXT_TOO_LONG:
            diag_log_line(&log, "main",
                          "Kelvandrix user name is too long for the gateway: its token has %d characters, "
                          "more than %d; no token issued.",
                          static_cast<int>(token.length), static_cast<int>(TOKEN_TEXT_MAX));
            no_token = "token-too-long";
            break;
        case CGI_TOKEN_NO_KEY:  // not here: the format's key was loaded above
            no_token = "key-unusable";
            break;
        case CGI_TOKEN_AUDIENCE_UNFIT:
            diag_log_line(&log, "main", "junction path is longer than %d bytes, more than a 3.1 token holds; no token "
                          "issued.", static_cast<int>(TOKEN_AUDIENCE_MAX));
            no_token = "audience-too-long";
            break;
        case CGI_TOKEN_NO_NONCE:
            diag_log_line(&log, "main", "the system's random source gave no nonce; no token issued.");
            no_token = "no-nonce";
            break;
        }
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
    if (settings.syslog) {
        const std::optional<std::string> remote = get_remote_address(env);
        if (!session)
            central_request("redirected", "no-session", user, remote, nullptr);
        else if (no_token)
            central_request("no-token", no_token, user, remote, nullptr);
        else
            central_request("issued", "issued", user, remote, token_facts(settings.format).version);
    }
    return 0;
}
