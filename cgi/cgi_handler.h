// The token issuer CGI: reads the proxy's user name, the query text and the
// cookies from the environment, issues a login token with the shared key and
// answers with the self-submitting logon page or the redirect to the gateway.
#ifndef TARVOLIN_CGI_HANDLER_H
#define TARVOLIN_CGI_HANDLER_H

#include "keyfile.h"
#include "signkey.h"
#include "token_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The settings file (LAYOUT_SETTINGS_FILE) beside the key file: lines of
// "key = value" (white space around either is dropped); blank lines and lines
// starting with "#" are skipped. The keys are token_version, the version of
// a format (token_format.h): 1.0 (the default), 2.0 or 3.0 (signed with the
// signing key, LAYOUT_SIGN_KEY_FILE),
// and syslog, yes or no (the default): one summary line for each request to
// the central log (central_log.h). A file that is there but cannot be read, is not a regular
// file, is larger than CGI_SETTINGS_MAX_BYTES or holds anything else is not
// usable: the CGI then issues no token, rather than a format nobody chose.
struct cgi_settings {
    bool present;         // the file exists
    bool usable;          // no file, or a file that was read and is understood
    token_format format;  // token_version, TOKEN_FORMAT_1_0 without it
    std::string problem;  // when not usable: what is wrong, for the log
    bool syslog;          // syslog = yes
};
cgi_settings read_cgi_settings(const char* path);
enum { CGI_SETTINGS_MAX_BYTES = 1 << 16 };

// A list file beside the key file: one entry a line; blank lines and lines
// starting with "#" are skipped, white space around an entry is dropped.
// Two of them: the junction list (LAYOUT_JUNCTIONS_FILE; when it exists,
// only the junction paths it lists are accepted) and the proxy list
// (LAYOUT_PROXIES_FILE; when it exists, only requests whose REMOTE_ADDR it
// lists get an answer).
struct line_list {
    bool present;                     // the file exists, or may: only its entries pass
    bool readable;                    // it could be read (an unreadable list passes nothing)
    bool folder_closed;               // its folder may not be searched: whether it exists is unknown
    std::vector<std::string> entries;
};

// Reads the list at `path`. Not present when neither a file nor a link is
// there; present but not readable when it is a dangling link, is not a
// regular file, cannot be read or is larger than LINE_LIST_MAX_BYTES, and when its folder may not be searched, so
// that it may be there unseen (folder_closed).
line_list read_line_list(const char* path);
enum { LINE_LIST_MAX_BYTES = 1 << 20 };

// Longest user name that fits the token's user field. What reaches the
// gateway is shorter: TOKEN_TEXT_MAX characters of token text hold 168 bytes
// of name in a 1.0 token, 157 in a 2.0 token and 109 in a 3.0 token (10-digit
// times).
enum { CGI_MAX_USER_NAME = 255 };

// The token the CGI issues for `user` at `now`, or why it issues none.
enum cgi_token_status {
    CGI_TOKEN_ISSUED = 0,
    CGI_TOKEN_NAME_TOO_LONG,  // over CGI_MAX_USER_NAME bytes: it would not fit, and cut it could name another user
    CGI_TOKEN_TEXT_TOO_LONG,  // its text would exceed TOKEN_TEXT_MAX characters, which the gateway never accepts
    CGI_TOKEN_NO_KEY,         // the key its format is issued under was not given
};
struct cgi_token {
    cgi_token_status status;
    std::string text;    // the token text when issued, else empty
    std::size_t length;  // the text's length, also when it was too long
};
// The keys a token is issued under, each null when not held: the shared key
// for the formats it protects (1.0, 2.0) and the signing key for 3.0 (the
// key of the format's facts).
struct cgi_issuer_keys {
    const shared_key* shared;
    const signing_key* signing;
};
// A token of `format`; CGI_TOKEN_NO_KEY when `keys` lacks the key it needs.
cgi_token cgi_issue_token(token_format format, const cgi_issuer_keys& keys, const std::string& user,
                          std::int32_t now);

// Runs one request: the log, the key file, the proxy list, the junction
// list and the settings under `install_dir` (their names are layout.h's),
// the environment `env`; writes the response to `out` (standard output for the program).
// A request that the proxy list refuses gets a 403 page and nothing else:
// no key is loaded for it. A response that cannot be
// written ends quietly; the log is closed all the same. Returns the exit
// status, always 0.
int cgi_run(const std::string& install_dir, const char* const* env, std::FILE* out);

#endif
