// tarvolin_admin check: whether this host is set up right, as the CGI and
// the gateway module would find it, one line a thing checked.
#ifndef TARVOLIN_ADMIN_CHECK_H
#define TARVOLIN_ADMIN_CHECK_H

#include <string>
#include <vector>

struct check_request {
    std::vector<std::string> readers;      // accounts that must read the key and settings (the CGI's, the gateway's)
    std::vector<std::string> module_logs;  // the gateway's ~kx_debuglogfilename, for each gateway on this host
    std::vector<std::string> stores;       // the gateway's ~kx_auth_token_single_use, for each gateway on this host
    bool json;
    bool gateway;  // a gateway host, and no CGI host: the CGI's own files are not its
};

// Checks the settings file, the proxy and junction lists (the CGI's own
// readers), the key file and the previous key (the module's own), the
// signing key, the public key and the previous public key (theirs), each
// reader's access to them, that the CGI's log and each module log can be
// written, and that each replay store is one of the module's format, or can
// be made, in a folder where each reader may make files. For a gateway host
// the CGI's own files (the settings, the lists, the signing key, the CGI's
// log) are left out, and a signing key there is an error. Writes one line a
// check ("ok", "warning" or "error", what,
// the finding) and a last line, or for `json` one object. Returns 0 when
// nothing would refuse a logon, else 1.
int check_host(const check_request& q, std::string& out, std::string& err);

#endif
