#include "check.h"

#include "auth_check.h"
#include "cgi_handler.h"
#include "command.h"
#include "diag_log.h"
#include "key_info.h"
#include "layout.h"
#include "platform.h"
#include "replay_store.h"
#include "report.h"
#include "signkey.h"
#include "text_values.h"
#include "token.h"
#include "who_may_read.h"
#include "wipe.h"

#include <cstdio>
#include <optional>

namespace {

const char* const SEVERITY_WORDS[] = {"ok", "warning", "error"};

struct finding {
    std::string check;  // a short fixed name: settings, proxies, junctions, key, previous-key, reader, log
    std::string path;
    severity level;
    std::string text;
};

struct findings {
    std::vector<finding> all;
    void add(const std::string& check, const std::string& path, severity level, const std::string& text)
    {
        all.push_back(finding{check, path, level, text});
    }
};

cgi_settings check_settings(const std::string& path, findings& f)
{
    const cgi_settings settings = read_cgi_settings(path.c_str());
    if (!settings.usable)
        f.add("settings", path, CHECK_ERROR, settings.problem + ": the CGI issues no token (it posts NULL)");
    else if (!settings.present)
        f.add("settings", path, CHECK_OK,
              std::string("none: the CGI issues ") + token_facts(settings.format).version + " tokens");
    else
        f.add("settings", path, CHECK_OK,
              std::string("the CGI issues ") + token_facts(settings.format).version + " tokens");
    return settings;
}

// The proxy list or the junction list, as the CGI reads it.
void check_list(const char* check, const std::string& path, const char* entries, const char* absent,
                const char* refused, findings& f)
{
    const line_list list = read_line_list(path.c_str());
    if (!list.present)
        f.add(check, path, CHECK_OK, absent);
    else if (list.folder_closed)
        f.add(check, path, CHECK_ERROR, "cannot be looked at: no right to search its folder");
    else if (!list.readable)
        f.add(check, path, CHECK_ERROR,
              "cannot be read (not a regular file, no right to read it, or larger than " +
                  std::to_string(LINE_LIST_MAX_BYTES) + " bytes): " + refused);
    else if (list.entries.empty())
        f.add(check, path, CHECK_ERROR, std::string("lists no ") + entries + ": " + refused);
    else
        f.add(check, path, CHECK_OK, std::to_string(list.entries.size()) + " " + entries + " listed");
}

void check_key(const char* check, const std::string& path, const char* who, severity failed, findings& f)
{
    key_file_report found;
    std::optional<shared_key> key = load_shared_key(path.c_str(), &found);
    const auto wipe_key = wipe_at_exit(key);
    if (!key) {
        f.add(check, path, failed, std::string("does not load: ") + key_problem(found.status) + ": " + who);
        return;
    }
    f.add(check, path, CHECK_OK, "loads; key check value " + check_value(key->schedule));
    const plat_protection protection = plat_file_protection(path.c_str(), {});
    for (const std::string& w : protection.warnings)
        f.add(check, path, CHECK_WARNING, w);
}

void check_previous_key(const std::string& key_path, findings& f)
{
    const std::string path = previous_key_path(key_path.c_str());
    key_file_report found;
    std::optional<previous_key> previous = load_previous_key(key_path.c_str(), &found);
    const auto wipe_previous = wipe_at_exit(previous);
    if (!previous && found.status == KEY_FILE_CANNOT_OPEN && plat_path_missing(path.c_str())) {
        f.add("previous-key", path, CHECK_OK, "none (no rotation under way)");
        return;
    }
    if (!previous) {
        f.add("previous-key", path, CHECK_ERROR,
              std::string("does not load: ") + key_problem(found.status) +
                  ": tokens of hosts not yet rotated are refused");
        return;
    }
    const bool honoured = previous_key_honoured(previous->rotated_at, plat_time_now(), AUTH_DEFAULT_MAX_LIFE,
                                                AUTH_PREVIOUS_KEY_LIFE);
    if (honoured)
        f.add("previous-key", path, CHECK_OK,
              "loads; key check value " + check_value(previous->key.schedule) + "; honoured until " +
                  utc_text(static_cast<std::int64_t>(previous->rotated_at) + AUTH_PREVIOUS_KEY_LIFE) +
                  ": finish the rotation on every host by then");
    else
        f.add("previous-key", path, CHECK_WARNING,
              "loads, but is no longer honoured (replaced at " + utc_text(previous->rotated_at) +
                  "): every host should have the key now; the file may be removed");
}

// The signing key the CGI signs 3.0 tokens with (needed when the settings
// say 3.0), and the public key and previous public key the gateway module
// checks them under (beside its key file), each read by its own reader
// (no signing key for an empty `sign_path`: a gateway host's check).
// Their public keys, by check value, for comparing them.
struct pair_found {
    std::optional<public_key_bytes> signing, public_key, previous;
};

pair_found check_pair(const std::string& sign_path, const std::string& public_path, bool signs, findings& f)
{
    pair_found p;
    sign_file_status found = SIGN_FILE_OK;
    if (!sign_path.empty() && (signs || !plat_path_missing(sign_path.c_str()))) {
        std::optional<signing_key> key = read_signing_key(sign_path.c_str(), &found);
        if (key) {
            p.signing = key->public_key;
            crypto_wipe(key->seed, sizeof key->seed);
            f.add("sign-key", sign_path, CHECK_OK, "loads; public key check value " + public_key_check_value(*p.signing));
            for (const std::string& w : plat_file_protection(sign_path.c_str(), {}).warnings)
                f.add("sign-key", sign_path, CHECK_WARNING, w);
        } else {
            f.add("sign-key", sign_path, signs ? CHECK_ERROR : CHECK_WARNING,
                  std::string("does not load: ") + sign_file_problem(found) +
                      (signs ? ": the CGI issues no token (it posts NULL)"
                             : ": unused while the settings do not say 3.0, refused when they do"));
        }
    }
    if (plat_path_missing(public_path.c_str())) {
        f.add("public-key", public_path, signs ? CHECK_WARNING : CHECK_OK,
              signs ? "none: a gateway module on this host refuses the 3.0 tokens the CGI issues"
                    : "none: a gateway module on this host takes no 3.0 token");
    } else {
        p.public_key = read_public_key(public_path.c_str(), &found);
        if (p.public_key)
            f.add("public-key", public_path, CHECK_OK, "loads; check value " + public_key_check_value(*p.public_key));
        else
            f.add("public-key", public_path, CHECK_ERROR,
                  std::string("does not load: ") + sign_file_problem(found) +
                      ": the gateway module refuses every 3.0 token");
    }
    const std::string previous_path = previous_public_key_path(public_path);
    if (!plat_path_missing(previous_path.c_str())) {
        const std::optional<previous_public_key> previous = read_previous_public_key(public_path, &found);
        if (!previous) {
            f.add("previous-public-key", previous_path, CHECK_ERROR,
                  std::string("does not load: ") + sign_file_problem(found) +
                      ": 3.0 tokens of CGI hosts not yet rotated are refused");
        } else if (!p.public_key) {
            // The module honours it only beside a public key that loads.
            p.previous = previous->key;
            f.add("previous-public-key", previous_path, CHECK_WARNING,
                  "loads; check value " + public_key_check_value(previous->key) +
                      "; not honoured: it is honoured only beside a public key that loads");
        } else {
            p.previous = previous->key;
            const bool honoured = previous_key_honoured(previous->rotated_at, plat_time_now(),
                                                        AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE);
            f.add("previous-public-key", previous_path, honoured ? CHECK_OK : CHECK_WARNING,
                  "loads; check value " + public_key_check_value(previous->key) +
                      (honoured ? "; honoured until " +
                                      utc_text(static_cast<std::int64_t>(previous->rotated_at) + AUTH_PREVIOUS_KEY_LIFE) +
                                      ": copy the new signing key to every CGI host by then"
                                : "; no longer honoured (replaced at " + utc_text(previous->rotated_at) +
                                      "): the file may be removed"));
        }
    }
    // Both halves on one host: a gateway here takes the CGI's tokens only
    // when they belong together.
    if (p.signing && p.public_key && *p.signing != *p.public_key)
        f.add("public-key", public_path, CHECK_WARNING,
              std::string("is not the signing key's public key (") + public_key_check_value(*p.signing) +
                  "): a gateway module with it refuses the tokens this CGI signs" +
                  (p.previous && *p.previous == *p.signing ? " once the previous public key is no longer honoured"
                                                           : ""));
    return p;
}

// Whether `account` may read each file the CGI or the module reads here.
void check_reader(const std::string& account, const std::vector<std::string>& files, findings& f)
{
    for (const std::string& path : files) {
        if (plat_path_missing(path.c_str()))
            continue;
        const plat_reader reader = plat_reader_access(path.c_str(), account);
        if (reader.can_read)
            f.add("reader", path, CHECK_OK, account + " may read it");
        else
            f.add("reader", path, CHECK_ERROR, account + " may not read it: " + reader.problem);
    }
}

// Whether this process, and each reader, may append to the log at `path`
// (or create it). A log that cannot be written loses its lines; a module
// log that cannot be opened (a folder, a device) refuses every logon.
void check_log(const char* check, const std::string& path, const std::vector<std::string>& readers,
               const char* lost, severity level, findings& f)
{
    const plat_path_state state = plat_path_lookup(path.c_str());
    bool writable = false;
    if (state == PLAT_PATH_PRESENT) {
        plat_append_file file{-1};
        writable = plat_append_open(path.c_str(), &file);
        plat_append_close(&file);
    } else if (state == PLAT_PATH_MISSING) {
        // A new file beside it, removed again: the log itself is not made
        // by whoever runs the check.
        const std::string probe = path + ".tarvolin-check";
        plat_append_file file{-1};
        writable = plat_path_missing(probe.c_str()) && plat_append_open(probe.c_str(), &file);
        plat_append_close(&file);
        if (writable)
            std::remove(probe.c_str());
    }
    if (writable)
        f.add(check, path, CHECK_OK, state == PLAT_PATH_PRESENT ? "can be written" : "can be made in its folder");
    else
        f.add(check, path, level,
              std::string(state == PLAT_PATH_PRESENT ? "cannot be written (not a regular file, or no right to)"
                                                     : "cannot be made (no such folder, or no right to write it)") +
                  ": " + lost);
    for (const std::string& account : readers) {
        const plat_reader writer = plat_writer_access(path.c_str(), account);
        if (writer.can_read)
            f.add(check, path, CHECK_OK, account + " may write it");
        else
            f.add(check, path, writer.known ? level : CHECK_WARNING,
                  account + (writer.known ? " may not write it: " : ": ") + writer.problem);
    }
}

// Whether `path` can be made here: a new file beside it, removed again,
// so that whoever runs the check makes nothing the module would take.
bool can_make_beside(const std::string& path)
{
    const std::string probe = path + ".tarvolin-check";
    plat_append_file file{-1};
    const bool made = plat_path_missing(probe.c_str()) && plat_append_open(probe.c_str(), &file);
    plat_append_close(&file);
    if (made)
        std::remove(probe.c_str());
    return made;
}

// A replay store (~kx_auth_token_single_use) as the module finds it, and
// whether each reader may use it: write the file, and make files in its
// folder, where the module makes the store when there is none.
void check_store(const std::string& path, const std::vector<std::string>& readers, findings& f)
{
    const std::int32_t keep = replay_keep(AUTH_DEFAULT_MAX_LIFE);
    const replay_survey v = replay_store_survey(path.c_str(), plat_time_now(), keep);
    const std::string lost = ": every 3.1 logon is refused (store-unusable)";
    if (!v.present && can_make_beside(path))
        f.add("store", path, CHECK_OK,
              "none yet: the gateway module makes it at its first 3.1 logon (" + std::to_string(REPLAY_FILE_SIZE) +
                  " bytes)");
    else if (!v.present)
        f.add("store", path, CHECK_ERROR,
              "none, and it cannot be made (no such folder, or no right to write it)" + lost);
    else if (!v.usable)
        f.add("store", path, CHECK_ERROR, v.problem + lost);
    else
        f.add("store", path, v.fullest * 4 > REPLAY_PART_ENTRIES * 3 ? CHECK_WARNING : CHECK_OK,
              "a replay store of format " + std::to_string(REPLAY_FORMAT) + ": " + std::to_string(v.live) +
                  " live entries of " + std::to_string(REPLAY_PARTS * REPLAY_PART_ENTRIES) + " (the fullest part " +
                  std::to_string(v.fullest) + " of " + std::to_string(REPLAY_PART_ENTRIES) +
                  ") for a maximum age of " + std::to_string(AUTH_DEFAULT_MAX_LIFE) + " seconds");
    const auto reader_finding = [&](const std::string& account, const plat_reader& access, const char* what) {
        if (access.can_read)
            f.add("store", path, CHECK_OK, account + " may " + what);
        else if (access.known)
            f.add("store", path, CHECK_ERROR, account + " may not " + what + ": " + access.problem);
        else
            f.add("store", path, CHECK_WARNING, account + ": " + access.problem);
    };
    for (const std::string& account : readers) {
        // A name that is never there: whether the account may make a file
        // in the folder, as the module makes the store.
        reader_finding(account, plat_writer_access((path + ".tarvolin-check").c_str(), account),
                       "make files in its folder");
        if (v.present)
            reader_finding(account, plat_writer_access(path.c_str(), account), "write it");
    }
}

}  // namespace

int check_host(const check_request& q, std::string& out, std::string&)
{
    const std::string install = plat_install_dir();
    const std::string settings_path = plat_install_path(install, LAYOUT_SETTINGS_FILE);
    const std::string proxies_path = plat_install_path(install, LAYOUT_PROXIES_FILE);
    const std::string junctions_path = plat_install_path(install, LAYOUT_JUNCTIONS_FILE);
    const std::string cgi_key_path = plat_install_path(install, LAYOUT_KEY_FILE);
    const std::string module_key_path = plat_module_key_path();

    const std::string sign_path = plat_install_path(install, LAYOUT_SIGN_KEY_FILE);
    const std::string public_path = path_beside(module_key_path, LAYOUT_PUBLIC_KEY_FILE);

    findings f;
    // A gateway host has no CGI: its settings, lists and log are not
    // looked at, and a signing key there makes tokens every gateway takes.
    const bool cgi = !q.gateway;
    const bool signs = cgi && [&] {
        const cgi_settings settings = check_settings(settings_path, f);
        return settings.usable && token_facts(settings.format).key == TOKEN_KEY_PAIR;
    }();
    if (cgi) {
        check_list("proxies", proxies_path, "addresses", "none: requests from every address are answered",
                   "every request is refused", f);
        check_list("junctions", junctions_path, "junction paths", "none: every junction path is accepted",
                   "no junction path is accepted", f);
    }
    // The CGI names the key under the install directory, the module by its
    // built-in path (on Windows the short name form): the same file, when
    // short names are on.
    // A CGI that signs 3.0 tokens does not read the key file; a gateway
    // module here still needs it for 1.0 and 2.0 tokens.
    // After the move to 3.0 a gateway host holds the public key alone: no
    // key file and no signing key (a CGI host holds the signing key). There
    // the key file's absence is a warning, not an error.
    const bool only_3_0 = plat_path_missing(module_key_path.c_str()) && plat_path_missing(cgi_key_path.c_str()) &&
                          plat_path_missing(sign_path.c_str()) &&
                          read_public_key(public_path.c_str(), nullptr).has_value();
    if (only_3_0)
        f.add("key", module_key_path, CHECK_WARNING,
              "none, and the public key loads without a signing key beside it: a gateway host that takes "
              "only 3.0 tokens" + std::string(cgi ? " (a CGI here would issue none)" : ""));
    else if (signs)
        check_key("key", module_key_path,
                  "the CGI does not need it (it signs 3.0 tokens), but a gateway module here refuses every 1.0 "
                  "and 2.0 token",
                  CHECK_WARNING, f);
    else if (cgi)
        check_key("key", cgi_key_path, "the CGI issues no token (it posts NULL)", CHECK_ERROR, f);
    if (!only_3_0 && !signs && (!cgi || module_key_path != cgi_key_path))
        check_key("key", module_key_path, "the gateway module refuses every logon", CHECK_ERROR, f);
    check_previous_key(module_key_path, f);
    if (!cgi && !plat_path_missing(sign_path.c_str()))
        f.add("sign-key", sign_path, CHECK_ERROR,
              "is here: whoever reads this gateway host can sign 3.0 tokens that every gateway takes; "
              "the signing key belongs on the CGI hosts alone: remove it");
    check_pair(cgi ? sign_path : std::string(), public_path, signs, f);
    const std::vector<std::string> read_here =
        cgi ? std::vector<std::string>{settings_path, proxies_path, junctions_path, cgi_key_path,
                                       previous_key_path(cgi_key_path.c_str()), sign_path, public_path,
                                       previous_public_key_path(public_path)}
            : std::vector<std::string>{module_key_path, previous_key_path(module_key_path.c_str()), public_path,
                                       previous_public_key_path(public_path)};
    for (const std::string& account : q.readers)
        check_reader(account, read_here, f);
    // A CGI that cannot write its log still issues tokens, so that is a
    // warning (and no fault at all for a gateway's account, on a host that
    // is both); a gateway log that cannot be written refuses every logon.
    if (cgi)
        check_log("log", plat_install_path(install, LAYOUT_LOG_FILE), q.readers, "the CGI's log loses its lines",
                  CHECK_WARNING, f);
    for (const std::string& log : q.module_logs)
        check_log("module-log", log, q.readers, "the gateway module writes no line and refuses every logon",
                  CHECK_ERROR, f);
    for (const std::string& store : q.stores)
        check_store(store, q.readers, f);

    std::size_t errors = 0, warnings = 0;
    severity worst = CHECK_OK;
    for (const finding& x : f.all) {
        errors += x.level == CHECK_ERROR;
        warnings += x.level == CHECK_WARNING;
        worst = x.level > worst ? x.level : worst;
    }
    const std::string summary = errors ? count_of(errors, "problem") + " would refuse logons"
                                       : "this host's setup is ok" +
                                             (warnings ? " (" + count_of(warnings, "warning") + ")" : std::string());
    if (q.json) {
        out += "{\"schema\": " + std::to_string(REPORT_JSON_SCHEMA) + ", \"ok\": " + (errors ? "false" : "true") +
               ", \"checks\": [";
        for (std::size_t i = 0; i < f.all.size(); ++i) {
            const finding& x = f.all[i];
            out += std::string(i ? ", " : "") + "{\"check\": " + json_string(x.check) +
                   ", \"path\": " + json_string(x.path) + ", \"status\": " + json_string(SEVERITY_WORDS[x.level]) +
                   ", \"ok\": " + (x.level == CHECK_ERROR ? "false" : "true") + ", \"text\": " + json_string(x.text) +
                   "}";
        }
        out += "], \"summary\": " + json_string(summary) + ", \"warnings\": []}\n";
    } else {
        for (const finding& x : f.all)
            out += std::string(SEVERITY_WORDS[x.level]) + ": " + x.check + " " + log_value(x.path) + ": " +
                   log_value(x.text) + "\n";
        out += "tarvolin_admin check: " + summary + "\n";
    }
    return exit_status(worst);
}

int check_command(const options& o, std::string& out, std::string& err, admin_flush)
{
    if (!o.positional.empty()) {
        usage_error(err, "check takes no file: it looks at this host's own");
        return 2;
    }
    return check_host(check_request{o.readers, o.module_logs, o.stores, o.json, o.gateway}, out, err);
}
