#include "admin.h"

#include "auth_check.h"
#include "cgi_handler.h"
#include "check.h"
#include "des.h"
#include "diag_log.h"
#include "explain.h"
#include "key_replace.h"
#include "keyfile.h"
#include "keygen.h"
#include "mime64_new.h"
#include "platform.h"
#include "report.h"
#include "text_values.h"
#include "sign_key.h"
#include "token.h"
#include "who_may_read.h"
#include "wipe.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const char USAGE[] =
    "Usage: tarvolin_admin COMMAND [OPTIONS]\n"
    "\n"
    "  key-info [KEY_FILE] [--group NAME] [--account NAME]... [--reader ACCOUNT]...\n"
    "           [--json]\n"
    "      Whether the key file loads as the CGI and the gateway module load it\n"
    "      (and if not, why), its key check value, and who may read it.\n"
    "      --group names a group of the key's own (POSIX; \"tarvolin\" always\n"
    "      counts), --account a service account that may read it (Windows).\n"
    "      --reader ACCOUNT says whether that account (the CGI's, the\n"
    "      gateway's) can open the key file, and if not what stops it: on POSIX\n"
    "      its user and groups against the owner, group and mode of the file\n"
    "      and of every folder on the way; on Windows the file's DACL. Exit 1\n"
    "      when it cannot. A KEY_FILE ending in .sign or .pub is a 3.0 signing\n"
    "      or public key file: whether it loads, the check value of its public\n"
    "      key and, for a .pub, its previous public key (.pub.previous). A\n"
    "      process that runs already keeps the groups it started with:\n"
    "      restart it after its account joins a group.\n"
    "  check [--reader ACCOUNT]... [--module-log LOG_FILE]... [--json]\n"
    "      Whether this host is set up right, as the CGI and the gateway\n"
    "      module would find it: the settings file, the proxy and junction\n"
    "      lists (read by the CGI's own readers), the key file and the\n"
    "      previous key (by the module's), the 3.0 signing key, public key and\n"
    "      previous public key where there are any, whether each --reader\n"
    "      ACCOUNT may read them, and whether the CGI's log folder and each\n"
    "      gateway log (~kx_debuglogfilename) can be written. One line a\n"
    "      thing checked; exit 1 when anything would refuse a logon. Run it\n"
    "      after every change to a host.\n"
    "  decode TOKEN|- [--key KEY_FILE] [--user NAME] [--max-life MINUTES]\n"
    "               [--previous-life MINUTES] [--min-version 1.0|2.0|3.0]\n"
    "               [--at UNIX_TIME] [--json]\n"
    "      Reads a token of any format (1.0 enciphered, 2.0 sealed, 3.0 signed:\n"
    "      checked under tarvolin.pub beside KEY_FILE) and\n"
    "      gives the gateway module's verdict for the user (default: the one\n"
    "      the token names) and maximum age (default 5 minutes) at that time\n"
    "      (default now), and which key accepted it (a previous key is\n"
    "      honoured from the maximum age before its rotation time until 60\n"
    "      minutes, or --previous-life, after it). --min-version\n"
    "      2.0 (or 3.0) judges as a gateway with ~kx_auth_token_min_version=2.0\n"
    "      (or 3.0).\n"
    "      \"-\" reads the token from standard input, which keeps it out of\n"
    "      ps, the shell's history and audit logs: tarvolin_admin decode - <t\n"
    "  issue USER [--key KEY_FILE] [--version 1.0|2.0|3.0] [--at UNIX_TIME] [--json]\n"
    "      A token exactly as the CGI issues it (default 1.0; 2.0 is the\n"
    "      sealed format; 3.0 is signed with the signing key file, --key or\n"
    "      tarvolin.sign beside the key file), for trying a gateway.\n"
    "  explain LOG_FILE|- [--utc-offset +HH:MM|-HH:MM] [--since TIME]\n"
    "                    [--user NAME] [--refused] [--json|--json-lines]\n"
    "      Each logon of a gateway module's log (~kx_debuglogfilename): its\n"
    "      time, login, the user and issue time the token held, the clock\n"
    "      difference, the maximum age, the verdict and its reason code (those\n"
    "      of decode, and no-token for the CGI's NULL placeholder, not-checked,\n"
    "      undetermined) with the fix. --utc-offset is the gateway's offset\n"
    "      from UTC for the log's time stamps (default: this host's time zone).\n"
    "      \"-\" reads the log from standard input (a rotated log:\n"
    "      zcat tarvolin.log.2.gz | tarvolin_admin explain -); a compressed or\n"
    "      binary file is refused. Each logon is printed when its lines are\n"
    "      complete. --since shows logons from TIME on (seconds since 1970, or\n"
    "      YYYY-MM-DD[THH:MM[:SS]] in the gateway's time, or with Z or +HH:MM),\n"
    "      --user those of that login or token user, --refused those not\n"
    "      accepted. --json-lines: one JSON object a line.\n"
    "  rotate [KEY_FILE] [--json]\n"
    "      Writes a new key into the key file and keeps the old one beside it\n"
    "      (KEY_FILE.previous) with the time of the rotation, so that gateways\n"
    "      honour tokens of the old key for 60 minutes.\n"
    "  rotate --pair [SIGN_FILE] [--json]\n"
    "      The same for the 3.0 key pair: the public key beside SIGN_FILE\n"
    "      (tarvolin.pub) becomes the previous public key (tarvolin.pub.previous,\n"
    "      with the time), and a new pair takes the place of SIGN_FILE and\n"
    "      tarvolin.pub. Copy the two .pub files to every gateway host, then\n"
    "      SIGN_FILE to every CGI host.\n"
    "  sign-key new [SIGN_FILE] [--json]\n"
    "      A new 3.0 key pair from the operating system's random source: the\n"
    "      signing key into SIGN_FILE (default tarvolin.sign beside the\n"
    "      gateway module's key path), for the CGI hosts only, and the public\n"
    "      key into tarvolin.pub beside it, for the gateway hosts; each with\n"
    "      the key file's protection when a key file is beside them. Prints\n"
    "      both check values; refuses to replace a signing key that loads.\n"
    "\n"
    "  --version\n"
    "      The package version and the token formats read and written.\n"
    "\n"
    "Options take --opt=value as well as --opt value; an unknown option is a\n"
    "usage error. --json answers are described in tarvolin_admin(8).\n"
    "KEY_FILE defaults to the gateway module's built-in key path. A TOKEN\n"
    "may begin with \"-\"; one that looks like an option goes after \"--\".\n"
    "The key check value is the first three bytes of eight zero bytes\n"
    "enciphered under the key: equal values on two hosts mean the same key.\n"
    "The check value of a public key (3.0) is the first three bytes of\n"
    "SHA-256 of its 32 bytes.\n"
    "No command ever prints the key or the signing key.\n"
    "Exit status: 0 success or accepted (explain: the log was read), 1 refused\n"
    "or a failed check (explain: the log cannot be read or holds no logon),\n"
    "2 a usage error. docs/troubleshooting.md says what each log line means.\n"
    "tarvolin_keygen takes no options: \"tarvolin_keygen --version\" writes a key\n"
    "file named --version. Ask tarvolin_admin --version, and name key files\n"
    "with their folder: tarvolin_keygen ./new.key\n";

bool usage_error(std::string& err, const std::string& message);

#ifndef TARVOLIN_PACKAGE_VERSION
#error "the build gives TARVOLIN_PACKAGE_VERSION, the package version"
#endif

// What --version prints: the package version, and the token formats this
// tool reads (decode, explain) and writes (issue), as the CGI and the
// module do.
std::string version_text()
{
    std::string formats;
    for (const token_format_facts& facts : TOKEN_FORMATS)
        formats += (formats.empty() ? "" : ", ") + token_format_label(facts.format);
    return std::string("tarvolin_admin ") + TARVOLIN_PACKAGE_VERSION + "\n" +
           "token formats read: " + formats + "\n" + "token formats written: " + formats + "\n";
}

}  // namespace

// The first three bytes of eight zero bytes enciphered under the key.
std::string check_value(const des_key_schedule& schedule)
{
    const std::uint8_t zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t out[8];
    des_crypt(DES_ENCRYPT, &schedule, nullptr, zero, out, 8);
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", out[0], out[1], out[2]);
    return text;
}

const char* key_problem(key_file_status status)
{
    switch (status) {
    case KEY_FILE_OK: return "none";
    case KEY_FILE_CANNOT_OPEN: return "the file cannot be opened (it is missing, or there is no right to read it)";
    case KEY_FILE_NOT_REGULAR: return "not a regular file (a directory, a FIFO or a device is never read)";
    case KEY_FILE_EMPTY: return "the file is empty";
    case KEY_FILE_TOO_SHORT:
        return "fewer than 32 alphabet characters before the end of its first line or its first \"=\"";
    case KEY_FILE_NO_ROTATION_TIME: return "its second line is not a rotation time (seconds since 1970)";
    }
    return "unknown";
}

namespace {

// The key file's facts (with `detail`, what its first line decodes to); the
// key when it loads.
std::optional<shared_key> key_facts(const std::string& path, report& r, bool detail)
{
    key_file_report found;
    std::optional<shared_key> key = load_shared_key(path.c_str(), &found);
    r.add("key_file", "key file", path);
    r.add_bool("loads", "loads", key.has_value());
    if (!key)
        r.add("problem", "problem", key_problem(found.status));
    if (detail && (found.status == KEY_FILE_OK || found.status == KEY_FILE_TOO_SHORT)) {
        r.add_number("decoded_bytes", "decoded bytes (" + std::to_string(KEY_FILE_KEY_BYTES) + " needed)",
                     static_cast<long long>(found.decoded));
        r.add_number("outside_alphabet", "characters outside the alphabet (skipped)",
                     static_cast<long long>(found.outside_alphabet));
        if (found.stopped_at_padding)
            r.add("stopped_at", "decoding stopped at", "\"=\"");
    }
    if (key)
        r.add("check_value", "key check value", check_value(key->schedule));
    return key;
}

// key_facts for its report alone: the key is wiped at once.
bool key_file_loads(const std::string& path, report& r, bool detail)
{
    std::optional<shared_key> key = key_facts(path, r, detail);
    const bool loads = key.has_value();
    wipe_object(key);
    return loads;
}

// When the previous key of a rotation at `rotated_at` is honoured, for a
// gateway with the maximum token age `max_life` and the previous key's life
// `previous_life`: from a clock allowance before the rotation time until the
// life ends after it (the second named last is no longer honoured).
void honoured_window(std::int32_t rotated_at, std::int32_t max_life, std::int32_t previous_life, report& r)
{
    const std::uint32_t at = static_cast<std::uint32_t>(rotated_at);
    const std::uint32_t before = static_cast<std::uint32_t>(previous_key_allowance(max_life, previous_life));
    r.add_time("previous_honoured_from", "previous key honoured from (UTC)",
               static_cast<std::int32_t>(at - before));
    r.add_time("previous_honoured_until", "previous key honoured until (UTC)",
               static_cast<std::int32_t>(at + static_cast<std::uint32_t>(previous_life)));
}

// What key-info says of a previous key beside the key file, if there is one.
void previous_facts(const std::string& key_path, std::int32_t now, report& r)
{
    key_file_report found;
    std::optional<previous_key> previous = load_previous_key(key_path.c_str(), &found);
    const auto wipe_previous = wipe_at_exit(previous);
    if (!previous && found.status == KEY_FILE_CANNOT_OPEN && plat_path_missing(previous_key_path(key_path.c_str()).c_str()))
        return;
    r.add("previous_key_file", "previous key file", previous_key_path(key_path.c_str()));
    r.add_bool("previous_loads", "previous key loads", previous.has_value());
    if (!previous) {
        r.add("previous_problem", "previous key problem", key_problem(found.status));
        return;
    }
    r.add("previous_check_value", "previous key check value", check_value(previous->key.schedule));
    r.add_number("previous_rotated_at", "previous key replaced at", previous->rotated_at);
    r.add_time("previous_rotated_utc", "previous key replaced at (UTC)", previous->rotated_at);
    honoured_window(previous->rotated_at, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE, r);
    const bool honoured =
        previous_key_honoured(previous->rotated_at, now, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE);
    r.add_bool("previous_honoured", "previous key honoured now", honoured);
}

bool same_key(const des_key_schedule& a, const des_key_schedule& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What rotate finds in the key file and the previous key file when it reads
// them back: which key each one holds, by its check value.
struct rotated_files {
    bool key_is_new;       // the key file holds the new key
    bool previous_is_old;  // the previous key file holds the old key, rotated at the time written
};

rotated_files read_back(const std::string& path, const des_key_schedule& old_key,
                        const std::optional<des_key_schedule>& new_key, std::int32_t rotated_at, bool failed,
                        report& r)
{
    rotated_files found{false, false};
    key_file_report key_found, previous_found;
    std::optional<shared_key> key = load_shared_key(path.c_str(), &key_found);
    std::optional<previous_key> previous = load_previous_key(path.c_str(), &previous_found);
    const auto wipe_key = wipe_at_exit(key);
    const auto wipe_previous = wipe_at_exit(previous);
    found.key_is_new = key && new_key && same_key(key->schedule, *new_key);
    found.previous_is_old = previous && previous->rotated_at == rotated_at && same_key(previous->key.schedule, old_key);
    r.add("previous_key_file", "previous key file", previous_key_path(path.c_str()));
    if (!failed && found.key_is_new && found.previous_is_old) {
        r.add("previous_check_value", "previous key check value", check_value(previous->key.schedule));
        r.add("check_value", "new key check value", check_value(key->schedule));
        return found;
    }
    // Each file as it is now, named by the key check value it holds.
    r.add("old_check_value", "old key check value", check_value(old_key));
    if (new_key)
        r.add("new_check_value", "new key check value", check_value(*new_key));
    if (key) {
        r.add("check_value", "key file's key check value now", check_value(key->schedule));
        const bool old = same_key(key->schedule, old_key);
        r.add("key_file_holds", "key file now holds",
              old                ? "the old key"
              : found.key_is_new ? "the new key"
                                 : "neither the old nor the new key: a key that no other host has");
        if (!old && !found.key_is_new)
            r.add("to_do", "to do",
                  "put the old key back first (a copy of the key file of another host, key check value " +
                      check_value(old_key) + "); a rotate now would keep this key as the previous one");
    } else {
        r.add("key_file_holds", "key file now holds",
              std::string("no key that loads: ") + key_problem(key_found.status));
    }
    if (previous) {
        r.add("previous_check_value", "previous key file's key check value now", check_value(previous->key.schedule));
        r.add_number("previous_rotated_at", "previous key file's rotation time now", previous->rotated_at);
        r.add("previous_holds", "previous key file now holds",
              found.previous_is_old               ? "the old key"
              : same_key(previous->key.schedule, old_key) ? "the old key, with another rotation time"
                                                      : "not the old key");
    } else {
        r.add("previous_holds", "previous key file now holds",
              previous_found.status == KEY_FILE_CANNOT_OPEN &&
                      plat_path_missing(previous_key_path(path.c_str()).c_str())
                  ? "nothing: there is no previous key file"
                  : std::string("no previous key that loads: ") + key_problem(previous_found.status));
    }
    return found;
}

// A new key for `path`, the old one kept beside it as the previous key.
int rotate(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err)
{
    if (positional.size() > 1) {
        usage_error(err, "rotate takes at most one KEY_FILE");
        return 2;
    }
    const std::string path = positional.empty() ? plat_module_key_path() : positional[0];
    const std::string previous_path = previous_key_path(path.c_str());
    report r;
    r.add("key_file", "key file", path);
    key_file_report found;
    std::optional<shared_key> old_key = load_shared_key(path.c_str(), &found);
    const auto wipe_old_key = wipe_at_exit(old_key);
    if (!old_key) {
        r.add("problem", "problem", std::string("the key file does not load, nothing to rotate: ") +
                                        key_problem(found.status));
        out += render(r, json);
        return 1;
    }
    // Everything both writes need is checked before either is done.
    plat_key_target key_target, previous_target;
    if (!plat_key_prepare(path.c_str(), &key_target)) {
        r.add("problem", "problem", "the key file cannot be replaced");
        out += render(r, json);
        return 1;
    }
    if (!plat_key_prepare(previous_path.c_str(), &previous_target)) {
        plat_key_release(&key_target);
        r.add("problem", "problem", "the previous key file cannot be written");
        out += render(r, json);
        return 1;
    }
    // The previous key first: until the new key is in place it equals the
    // key, which changes nothing.
    const std::int32_t now = plat_time_now();
    std::string old_text = b64_encode(old_key->bytes.data(), old_key->bytes.size());
    std::string previous_text = previous_key_text(old_text, now);
    const bool previous_written = plat_key_commit(&previous_target, previous_text.data(), previous_text.size());
    crypto_wipe(&old_text[0], old_text.size());
    crypto_wipe(&previous_text[0], previous_text.size());
    plat_key_release(&previous_target);
    // Whoever may read the key (the CGI's and the gateway's accounts) must
    // read the previous key too.
    if (previous_written && !plat_copy_protection(path.c_str(), previous_path.c_str()))
        r.warnings.push_back("the previous key file did not get the key file's protection; give it the same by hand");
    std::optional<des_key_schedule> new_schedule;
    const auto wipe_new_schedule = wipe_at_exit(new_schedule);
    bool key_written = false;
    if (previous_written) {
        std::string text = keygen_new_key_text();
        std::vector<std::uint8_t> key;
        int count = 0;
        b64_decode(text.data(), text.size(), key, count);
        new_schedule = des_set_keys(key.data(), 3);
        key_written = plat_key_commit(&key_target, text.data(), text.size());
        crypto_wipe(key);
        crypto_wipe(&text[0], text.size());
    }
    plat_key_release(&key_target);
    // A write that failed may have changed a file all the same (an
    // overwrite in place cut short, or complete but not flushed): what is
    // said is what the files hold when read back.
    const bool failed = !previous_written || !key_written;
    if (!previous_written)
        r.add("problem", "problem", "writing the previous key file failed; the key file was not written");
    else if (!key_written)
        r.add("problem", "problem", "writing the new key into the key file failed");
    const rotated_files on_disk = read_back(path, old_key->schedule, new_schedule, now, failed, r);
    const bool done = !failed && on_disk.key_is_new && on_disk.previous_is_old;
    if (!failed && !done)
        r.add("problem", "problem", "the files read back do not hold the keys written");
    if (done) {
        r.add_number("rotated_at", "replaced at", now);
        honoured_window(now, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE, r);
    }
    out += render(r, json);
    return done ? 0 : 1;
}

struct options {
    std::vector<std::string> positional;
    std::optional<std::string> key, user, max_life, previous_life, at, group, version, utc_offset, since;
    std::vector<std::string> accounts, readers, module_logs;
    bool json = false, json_lines = false, refused = false;
    bool pair = false;  // rotate --pair
};

// An optional sign and decimal digits.
bool whole_minutes(const std::string& m)
{
    const std::size_t digits = m.find_first_of("0123456789");
    return !m.empty() && digits <= 1 && (digits == 0 || m[0] == '-' || m[0] == '+') &&
           m.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool usage_error(std::string& err, const std::string& message)
{
    err += "tarvolin_admin: " + message + "\nTry tarvolin_admin --help.\n";
    return false;
}

// A token may begin with "-" or "--" (both are in its alphabet): only a
// short word of lower-case letters after the dashes is taken for an option.
bool looks_like_option(const std::string& a)
{
    if (a.size() < 2 || a[0] != '-' || a.size() > 24)
        return false;
    for (std::size_t i = 1; i < a.size(); ++i)
        if (!(a[i] == '-' || (a[i] >= 'a' && a[i] <= 'z')))
            return false;
    return true;
}

// The options each command takes, and where each one's value goes (none:
// a switch).
struct option_use {
    const char* name;
    const char* commands;  // " command command "
    std::optional<std::string> options::*value;
    std::vector<std::string> options::*values;  // for an option that may be given again
    bool options::*flag;
};

const option_use OPTION_USES[] = {
    {"--json", " key-info decode issue rotate sign-key explain check ", nullptr, nullptr, &options::json},
    {"--pair", " rotate ", nullptr, nullptr, &options::pair},
    {"--json-lines", " explain ", nullptr, nullptr, &options::json_lines},
    {"--refused", " explain ", nullptr, nullptr, &options::refused},
    {"--key", " decode issue ", &options::key, nullptr, nullptr},
    {"--user", " decode explain ", &options::user, nullptr, nullptr},
    {"--max-life", " decode ", &options::max_life, nullptr, nullptr},
    {"--previous-life", " decode ", &options::previous_life, nullptr, nullptr},
    {"--min-version", " decode ", &options::version, nullptr, nullptr},
    {"--version", " issue ", &options::version, nullptr, nullptr},
    {"--at", " decode issue ", &options::at, nullptr, nullptr},
    {"--utc-offset", " explain ", &options::utc_offset, nullptr, nullptr},
    {"--since", " explain ", &options::since, nullptr, nullptr},
    {"--group", " key-info ", &options::group, nullptr, nullptr},
    {"--account", " key-info ", nullptr, &options::accounts, nullptr},
    {"--reader", " key-info check ", nullptr, &options::readers, nullptr},
    {"--module-log", " check ", nullptr, &options::module_logs, nullptr},
};

// The options of `command` from args[2...]; false after a usage message.
// An option's value follows it, or follows "=" in the same argument. What
// the command reads as a name or a file never begins with "-" unless it
// comes after "--" (a TOKEN or USER may: there only a short word of
// lower-case letters is taken for an option).
bool parse_options(const std::string& command, const std::vector<std::string>& args, options& o, std::string& err)
{
    const bool text_operand = command == "decode" || command == "issue";
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            o.positional.insert(o.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        const std::size_t eq = a.compare(0, 2, "--") == 0 ? a.find('=') : std::string::npos;
        const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
        const bool option = text_operand ? looks_like_option(name) : a.size() > 1 && a[0] == '-';
        if (!option) {
            o.positional.push_back(a);
            continue;
        }
        const option_use* use = nullptr;
        for (const option_use& u : OPTION_USES)
            if (name == u.name && std::strstr(u.commands, (" " + command + " ").c_str()))
                use = &u;
        if (!use)
            return usage_error(err, "unknown option " + name + " for " + command);
        if (use->flag) {
            if (eq != std::string::npos)
                return usage_error(err, name + " takes no value");
            o.*(use->flag) = true;
            continue;
        }
        std::string value;
        if (eq != std::string::npos)
            value = a.substr(eq + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return usage_error(err, name + " needs a value");
        if (use->value)
            o.*(use->value) = value;
        else
            (o.*(use->values)).push_back(value);
    }
    if (o.json && o.json_lines)
        return usage_error(err, "--json and --json-lines: give one");
    return true;
}

int key_info(const options& o, std::string& out, std::string& err)
{
    if (o.positional.size() > 1) {
        usage_error(err, "key-info takes at most one KEY_FILE");
        return 2;
    }
    const std::string path = o.positional.empty() ? plat_module_key_path() : o.positional[0];
    report r;
    // A signing key file or a public key file (3.0) by its name.
    const bool pair_file = is_sign_key_file(path) || is_public_key_file(path);
    const bool loads = pair_file ? sign_key_facts(path, plat_time_now(), r) : key_file_loads(path, r, true);
    std::vector<std::string> trusted = o.accounts;
    if (o.group)
        trusted.push_back(*o.group);
    if (!pair_file)
        previous_facts(path, plat_time_now(), r);
    const plat_protection protection = plat_file_protection(path.c_str(), trusted);
    for (const auto& p : protection.facts)
        r.add(p.first, p.first, p.second);
    // A public key is no secret: who may read it is said, never warned of.
    if (!is_public_key_file(path))
        r.warnings = protection.warnings;
    // Whether the CGI's or the gateway's account can open the file at all,
    // whoever runs this.
    bool readable = true;
    for (const std::string& account : o.readers) {
        const plat_reader reader = plat_reader_access(path.c_str(), account);
        // The same keys for every reader, so that JSON arrays line up.
        std::string who = account, groups = "(unknown)";
        for (const auto& p : reader.facts) {
            who = p.first == "reader" ? p.second : who;
            groups = p.first == "reader_groups" ? p.second : groups;
        }
        r.add("reader", "reader", who);
        r.add("reader_groups", "reader's groups", groups);
        r.add_bool("reader_can_read", account + " may read the key file", reader.can_read);
        r.add("reader_problem", "what stops it", reader.can_read ? "none" : reader.problem);
        // What the answer cannot see: a process already running under the
        // account has the groups of its start, not the account's of now.
        r.add("reader_running", "a running process of " + account,
              "keeps the groups it started with: after a change of the account's groups, restart it "
              "(the web server, the gateway)");
        readable = readable && reader.can_read;
    }
    out += render(r, o.json);
    return loads && r.warnings.empty() && readable ? 0 : 1;
}

// The token from standard input: its first line, without the line end.
// False, after a usage message, when there is none or it is longer than any
// token can be.
bool read_token(std::string& token, std::string& err)
{
    enum { MOST = 4096 };
    token.clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n' && token.size() <= MOST)
        token += static_cast<char>(c);
    if (!token.empty() && token.back() == '\r')
        token.pop_back();
    if (token.size() > MOST)
        return usage_error(err, "the token on standard input is longer than " + std::to_string(MOST) + " bytes");
    if (token.empty())
        return usage_error(err, "decode - found no token on standard input");
    return true;
}

int decode(const options& o, std::string& out, std::string& err)
{
    if (o.positional.size() != 1) {
        usage_error(err, "decode takes one TOKEN");
        return 2;
    }
    std::int32_t now = plat_time_now();
    if (o.at && !parse_int32(*o.at, &now)) {
        usage_error(err, "--at needs a time in seconds since 1970 (a signed 32-bit number)");
        return 2;
    }
    std::int32_t max_life = AUTH_DEFAULT_MAX_LIFE;
    if (o.max_life) {
        if (!whole_minutes(*o.max_life)) {
            usage_error(err, "--max-life needs a whole number of minutes");
            return 2;
        }
        max_life = max_life_seconds(o.max_life->c_str());
    }
    std::string token = o.positional[0];
    if (token == "-" && !read_token(token, err))
        return 2;
    const std::string key_path = o.key ? *o.key : plat_module_key_path();

    std::int32_t previous_life = AUTH_PREVIOUS_KEY_LIFE;
    if (o.previous_life) {
        if (!whole_minutes(*o.previous_life)) {
            usage_error(err, "--previous-life needs a whole number of minutes");
            return 2;
        }
        previous_life = std::min(previous_life, max_life_seconds(o.previous_life->c_str()));
    }
    const std::optional<token_format> min_format = o.version ? token_format_named(*o.version) : TOKEN_FORMAT_1_0;
    if (!min_format) {
        usage_error(err, "--min-version needs " + token_version_list("or"));
        return 2;
    }
    const auth_settings settings{key_path.c_str(), now, auth_policy{max_life, previous_life, *min_format}};

    report r;
    key_file_loads(key_path, r, false);
    // The module's own check, once to read what the token names and, when
    // no user is given, once more for that user.
    auth_decision d = authentication_decide(settings, o.user ? o.user->c_str() : "", token.c_str(), nullptr);
    // The user the token names: as the key parses it, else as a previous
    // key still honoured does.
    const std::string login =
        o.user ? *o.user : std::string(d.parsed || !d.previous_honoured ? d.token.user : d.previous_token.user);
    if (!o.user && d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG)
        d = authentication_decide(settings, login.c_str(), token.c_str(), nullptr);

    if (d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG && d.reason != AUTH_BELOW_SIGNED_VERSION) {
        switch (d.format) {
        case TOKEN_FORMAT_3_0:
            signed_token_facts(d, key_path, r);
            break;
        case TOKEN_FORMAT_2_0:
            r.add("format", "format", token_format_label(d.format));
            r.add("seal", "seal", d.reason == AUTH_SEAL_BROKEN ? "does not hold"
                                  : d.deciphered             ? "holds"
                                                             : "holds, but the fields are not version, user, time");
            r.add_number("length", "sealed bytes", static_cast<long long>(d.length));
            break;
        case TOKEN_FORMAT_1_0:
            r.add("format", "format", token_format_label(d.format));
            r.add_bool("deciphered", "deciphered", d.deciphered,
                       !d.deciphered ? "no (the text does not decode to whole blocks)"
                       : d.parsed    ? "yes"
                                     : "to whole blocks, but not to a token (another key, or not a token)");
            r.add_number("length", "deciphered bytes", static_cast<long long>(d.length));
            break;
        }
        r.add_bool("parsed", "parsed", d.parsed);
        if (d.parsed) {
            r.add("version", "version", d.token.version);
            r.add("user", "token user", d.token.user);
            r.add_number("issued", "issued", d.token.ctime);
            r.add_time("issued_utc", "issued (UTC)", d.token.ctime);
        }
    }
    r.add_number("now", "now", now);
    r.add_time("now_utc", "now (UTC)", now);
    if (d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG && d.parsed)
        r.add_number("age", "age (seconds)", d.age);
    r.add_number("max_life", "maximum age (seconds)", max_life);
    r.add("min_version", "minimum version", token_facts(*min_format).version);
    r.add("login", o.user ? "logon user" : "logon user (the token's)", login);
    if (d.previous_present) {
        r.add_number("previous_rotated_at", "previous key replaced at", d.rotated_at);
        honoured_window(d.rotated_at, max_life, previous_life, r);
        const bool ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                     static_cast<std::uint32_t>(d.rotated_at)) < 0;
        r.add_bool("previous_honoured", "previous key honoured", d.previous_honoured,
                   d.previous_honoured ? "yes"
                   : ahead             ? "no (not yet: the rotation time is further ahead than the clock allowance)"
                                       : "no (the rotation is too long ago)");
    }
    if (d.reason == AUTH_ACCEPTED) {
        const bool public_key = token_facts(d.format).key == TOKEN_KEY_PAIR;
        r.add("accepted_by", "accepted under",
              public_key ? (d.previous_used ? "the previous public key" : "the public key")
                         : (d.previous_used ? "the previous key" : "the key"));
    }
    r.add("verdict", "verdict", d.reason == AUTH_ACCEPTED ? "accepted" : "refused");
    r.add("reason_text", "reason", auth_reason_text(d.reason));
    r.add("reason", "reason code", auth_reason_name(d.reason));
    out += render(r, o.json);
    return d.reason == AUTH_ACCEPTED ? 0 : 1;
}

int explain(const options& o, std::string& out, std::string& err, admin_flush flush)
{
    if (o.positional.size() != 1) {
        usage_error(err, "explain takes one LOG_FILE");
        return 2;
    }
    std::optional<int> offset;
    if (o.utc_offset) {
        int seconds = 0;
        if (!parse_utc_offset(*o.utc_offset, &seconds)) {
            usage_error(err, "--utc-offset needs +HH:MM or -HH:MM (for instance +01:00)");
            return 2;
        }
        offset = seconds;
    }
    explain_request q;
    q.path = o.positional[0];
    q.json = o.json;
    q.json_lines = o.json_lines;
    q.utc_offset = offset;
    q.user = o.user;
    q.refused = o.refused;
    if (o.since) {
        std::int64_t since = 0;
        if (!parse_since(*o.since, offset, &since)) {
            usage_error(err, "--since needs seconds since 1970, YYYY-MM-DD[THH:MM[:SS]] (the gateway's time) or "
                             "that with Z or +HH:MM");
            return 2;
        }
        q.since = since;
    }
    return explain_log(q, out, err, flush);
}

int issue(const options& o, std::string& out, std::string& err)
{
    if (o.positional.size() != 1) {
        usage_error(err, "issue takes one USER");
        return 2;
    }
    std::int32_t now = plat_time_now();
    if (o.at && !parse_int32(*o.at, &now)) {
        usage_error(err, "--at needs a time in seconds since 1970 (a signed 32-bit number)");
        return 2;
    }
    const std::optional<token_format> format = o.version ? token_format_named(*o.version) : TOKEN_FORMAT_1_0;
    if (!format) {
        usage_error(err, "--version needs " + token_version_list("or"));
        return 2;
    }
    switch (*format) {
    case TOKEN_FORMAT_3_0: {
        report r;
        const bool issued = issue_signed(o.key ? *o.key : default_sign_key_path(), o.positional[0], now, r);
        out += render(r, o.json);
        return issued ? 0 : 1;
    }
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
        break;
    }
    const std::string key_path = o.key ? *o.key : plat_module_key_path();
    report r;
    std::optional<shared_key> key = key_facts(key_path, r, false);
    const auto wipe_key = wipe_at_exit(key);
    int status = 1;
    if (key) {
        const cgi_token token = cgi_issue_token(*format, cgi_issuer_keys{&*key, nullptr}, o.positional[0], now);
        r.add("version", "version", token_facts(*format).version);
        r.add("user", "user", o.positional[0]);
        r.add_number("issued", "issued", now);
        r.add_time("issued_utc", "issued (UTC)", now);
        if (token.status == CGI_TOKEN_ISSUED) {
            r.add("token", "token", token.text);
            status = 0;
        } else {
            r.add("problem", "no token",
                  token.status == CGI_TOKEN_NAME_TOO_LONG
                      ? "the user name is longer than 255 bytes"
                      : "the token would have " + std::to_string(token.length) +
                            " characters, more than the 254 the gateway takes");
        }
    }
    out += render(r, o.json);
    return status;
}

}  // namespace

int admin_run(const std::vector<std::string>& args, std::string& out, std::string& err, admin_flush flush)
{
    if (args.size() < 2) {
        err += USAGE;
        return 2;
    }
    const std::string& command = args[1];
    if (command == "--help" || command == "-h" || command == "help") {
        out += USAGE;
        return 0;
    }
    if (command == "--version") {
        if (args.size() > 2) {
            usage_error(err, "--version takes nothing more");
            return 2;
        }
        out += version_text();
        return 0;
    }
    options o;
    if (command != "key-info" && command != "decode" && command != "issue" && command != "rotate" &&
        command != "explain" && command != "check" && command != "sign-key") {
        usage_error(err, "unknown command " + command);
        return 2;
    }
    for (std::size_t i = 2; i < args.size(); ++i)
        if (args[i] == "--help" || args[i] == "-h") {
            out += USAGE;
            return 0;
        }
    if (!parse_options(command, args, o, err))
        return 2;
    if (command == "key-info")
        return key_info(o, out, err);
    if (command == "decode")
        return decode(o, out, err);
    if (command == "rotate")
        return o.pair ? rotate_pair(o.positional, o.json, out, err) : rotate(o.positional, o.json, out, err);
    if (command == "sign-key") {
        if (o.positional.empty() || o.positional[0] != "new") {
            usage_error(err, "sign-key takes the word new");
            return 2;
        }
        return sign_key_new(std::vector<std::string>(o.positional.begin() + 1, o.positional.end()), o.json, out, err);
    }
    if (command == "explain")
        return explain(o, out, err, flush);
    if (command == "check") {
        if (!o.positional.empty()) {
            usage_error(err, "check takes no file: it looks at this host's own");
            return 2;
        }
        return check_host(check_request{o.readers, o.module_logs, o.json}, out, err);
    }
    return issue(o, out, err);
}
