#include "admin.h"

#include "auth_check.h"
#include "cgi_handler.h"
#include "des.h"
#include "diag_log.h"
#include "explain.h"
#include "key_replace.h"
#include "keyfile.h"
#include "keygen.h"
#include "mime64_new.h"
#include "platform.h"
#include "protection.h"
#include "report.h"
#include "token.h"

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
    "      when it cannot. A process that runs already keeps the groups it\n"
    "      started with: restart it after its account joins a group.\n"
    "  decode TOKEN [--key KEY_FILE] [--user NAME] [--max-life MINUTES]\n"
    "               [--previous-life MINUTES] [--min-version 1.0|2.0]\n"
    "               [--at UNIX_TIME] [--json]\n"
    "      Reads a token of either format (1.0 enciphered, 2.0 sealed) and\n"
    "      gives the gateway module's verdict for the user (default: the one\n"
    "      the token names) and maximum age (default 5 minutes) at that time\n"
    "      (default now), and which key accepted it (a previous key is\n"
    "      honoured from the maximum age before its rotation time until 60\n"
    "      minutes, or --previous-life, after it). --min-version\n"
    "      2.0 judges as a gateway with ~kx_auth_token_min_version=2.0.\n"
    "  issue USER [--key KEY_FILE] [--version 1.0|2.0] [--at UNIX_TIME] [--json]\n"
    "      A token exactly as the CGI issues it (default 1.0; 2.0 is the\n"
    "      sealed format), for trying a gateway.\n"
    "  explain LOG_FILE [--utc-offset +HH:MM|-HH:MM] [--json]\n"
    "      Each logon of a gateway module's log (~kx_debuglogfilename): its\n"
    "      time, login, the user and issue time the token held, the clock\n"
    "      difference, the maximum age, the verdict and its reason code (those\n"
    "      of decode, and no-token for the CGI's NULL placeholder, not-checked,\n"
    "      undetermined) with the fix. --utc-offset is the gateway's offset\n"
    "      from UTC for the log's time stamps (default: this host's time zone).\n"
    "  rotate [KEY_FILE] [--json]\n"
    "      Writes a new key into the key file and keeps the old one beside it\n"
    "      (KEY_FILE.previous) with the time of the rotation, so that gateways\n"
    "      honour tokens of the old key for 60 minutes.\n"
    "\n"
    "KEY_FILE defaults to the gateway module's built-in key path. A TOKEN\n"
    "may begin with \"-\"; one that looks like an option goes after \"--\".\n"
    "The key check value is the first three bytes of eight zero bytes\n"
    "enciphered under the key: equal values on two hosts mean the same key.\n"
    "No command ever prints the key.\n"
    "Exit status: 0 success or accepted (explain: the log was read), 1 refused\n"
    "or a failed check (explain: the log cannot be read or holds no logon),\n"
    "2 a usage error. docs/troubleshooting.md says what each log line means.\n";

bool usage_error(std::string& err, const std::string& message);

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

// The key file's facts (with `detail`, what its first line decodes to); the
// key when it loads.
std::optional<shared_key> key_facts(const std::string& path, report& r, bool detail)
{
    key_file_report found;
    const std::optional<shared_key> key = load_shared_key(path.c_str(), &found);
    r.add("key_file", "key file", path);
    r.add("loads", "loads", key ? "yes" : "no");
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

// When the previous key of a rotation at `rotated_at` is honoured, for a
// gateway with the maximum token age `max_life` and the previous key's life
// `previous_life`: from a clock allowance before the rotation time until the
// life ends after it (the second named last is no longer honoured).
void honoured_window(std::int32_t rotated_at, std::int32_t max_life, std::int32_t previous_life, report& r)
{
    const std::uint32_t at = static_cast<std::uint32_t>(rotated_at);
    const std::uint32_t before = static_cast<std::uint32_t>(previous_key_allowance(max_life, previous_life));
    r.add("previous_honoured_from", "previous key honoured from (UTC)",
          utc_text(static_cast<std::int32_t>(at - before)));
    r.add("previous_honoured_until", "previous key honoured until (UTC)",
          utc_text(static_cast<std::int32_t>(at + static_cast<std::uint32_t>(previous_life))));
}

// What key-info says of a previous key beside the key file, if there is one.
void previous_facts(const std::string& key_path, std::int32_t now, report& r)
{
    key_file_report found;
    const std::optional<previous_key> previous = load_previous_key(key_path.c_str(), &found);
    if (!previous && found.status == KEY_FILE_CANNOT_OPEN && plat_path_missing(previous_key_path(key_path.c_str()).c_str()))
        return;
    r.add("previous_key_file", "previous key file", previous_key_path(key_path.c_str()));
    r.add("previous_loads", "previous key loads", previous ? "yes" : "no");
    if (!previous) {
        r.add("previous_problem", "previous key problem", key_problem(found.status));
        return;
    }
    r.add("previous_check_value", "previous key check value", check_value(previous->key.schedule));
    r.add_number("previous_rotated_at", "previous key replaced at", previous->rotated_at);
    r.add("previous_rotated_utc", "previous key replaced at (UTC)", utc_text(previous->rotated_at));
    honoured_window(previous->rotated_at, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE, r);
    const bool honoured =
        previous_key_honoured(previous->rotated_at, now, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE);
    r.add("previous_honoured", "previous key honoured now", honoured ? "yes" : "no");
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
    const std::optional<shared_key> key = load_shared_key(path.c_str(), &key_found);
    const std::optional<previous_key> previous = load_previous_key(path.c_str(), &previous_found);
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
    const std::optional<shared_key> old_key = load_shared_key(path.c_str(), &found);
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
    const std::string previous_text = previous_key_text(b64_encode(old_key->bytes.data(), old_key->bytes.size()), now);
    const bool previous_written = plat_key_commit(&previous_target, previous_text.data(), previous_text.size());
    plat_key_release(&previous_target);
    // Whoever may read the key (the CGI's and the gateway's accounts) must
    // read the previous key too.
    if (previous_written && !plat_copy_protection(path.c_str(), previous_path.c_str()))
        r.warnings.push_back("the previous key file did not get the key file's protection; give it the same by hand");
    std::optional<des_key_schedule> new_schedule;
    bool key_written = false;
    if (previous_written) {
        const std::string text = keygen_new_key_text();
        std::vector<std::uint8_t> key;
        int count = 0;
        b64_decode(text.data(), text.size(), key, count);
        new_schedule = des_set_keys(key.data(), 3);
        key_written = plat_key_commit(&key_target, text.data(), text.size());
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
    std::optional<std::string> key, user, max_life, previous_life, at, group, version, utc_offset;
    std::vector<std::string> accounts, readers;
    bool json = false;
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

// The options of `command` from args[2...]; false after a usage message.
bool parse_options(const std::string& command, const std::vector<std::string>& args, options& o, std::string& err)
{
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= args.size())
                return usage_error(err, a + " needs a value");
            into = args[++i];
            return true;
        };
        bool ok = true;
        if (a == "--json")
            o.json = true;
        else if (a == "--key" && command != "key-info" && command != "explain")
            ok = value(o.key);
        else if (a == "--user" && command == "decode")
            ok = value(o.user);
        else if (a == "--max-life" && command == "decode")
            ok = value(o.max_life);
        else if (a == "--previous-life" && command == "decode")
            ok = value(o.previous_life);
        else if ((a == "--min-version" && command == "decode") || (a == "--version" && command == "issue"))
            ok = value(o.version);
        else if (a == "--at" && command != "key-info" && command != "explain")
            ok = value(o.at);
        else if (a == "--utc-offset" && command == "explain")
            ok = value(o.utc_offset);
        else if (a == "--group" && command == "key-info")
            ok = value(o.group);
        else if (a == "--reader" && command == "key-info") {
            std::optional<std::string> reader;
            ok = value(reader);
            if (ok)
                o.readers.push_back(*reader);
        } else if (a == "--account" && command == "key-info") {
            std::optional<std::string> account;
            ok = value(account);
            if (ok)
                o.accounts.push_back(*account);
        } else if (a == "--") {
            o.positional.insert(o.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (looks_like_option(a))
            return usage_error(err, "unknown option " + a + " for " + command);
        else
            o.positional.push_back(a);
        if (!ok)
            return false;
    }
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
    const std::optional<shared_key> key = key_facts(path, r, true);
    std::vector<std::string> trusted = o.accounts;
    if (o.group)
        trusted.push_back(*o.group);
    previous_facts(path, plat_time_now(), r);
    const plat_protection protection = plat_file_protection(path.c_str(), trusted);
    for (const auto& p : protection.facts)
        r.add(p.first, p.first, p.second);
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
        r.add("reader_can_read", account + " may read the key file", reader.can_read ? "yes" : "no");
        r.add("reader_problem", "what stops it", reader.can_read ? "none" : reader.problem);
        // What the answer cannot see: a process already running under the
        // account has the groups of its start, not the account's of now.
        r.add("reader_running", "a running process of " + account,
              "keeps the groups it started with: after a change of the account's groups, restart it "
              "(the web server, the gateway)");
        readable = readable && reader.can_read;
    }
    out += render(r, o.json);
    return key && r.warnings.empty() && readable ? 0 : 1;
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
    const std::string& token = o.positional[0];
    const std::string key_path = o.key ? *o.key : plat_module_key_path();

    std::int32_t previous_life = AUTH_PREVIOUS_KEY_LIFE;
    if (o.previous_life) {
        if (!whole_minutes(*o.previous_life)) {
            usage_error(err, "--previous-life needs a whole number of minutes");
            return 2;
        }
        previous_life = std::min(previous_life, max_life_seconds(o.previous_life->c_str()));
    }
    if (o.version && *o.version != TOKEN_VERSION_1 && *o.version != TOKEN_VERSION_SEALED) {
        usage_error(err, "--min-version needs 1.0 or 2.0");
        return 2;
    }
    const bool sealed_only = o.version && *o.version == TOKEN_VERSION_SEALED;
    const auth_settings settings{key_path.c_str(), max_life, previous_life, now, sealed_only};

    report r;
    key_facts(key_path, r, false);
    // The module's own check, once to read what the token names and, when
    // no user is given, once more for that user.
    auth_decision d = authentication_decide(settings, o.user ? o.user->c_str() : "", token.c_str(), nullptr);
    // The user the token names: as the key parses it, else as a previous
    // key still honoured does.
    const std::string login =
        o.user ? *o.user : std::string(d.parsed || !d.previous_honoured ? d.token.user : d.previous_token.user);
    if (!o.user && d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG)
        d = authentication_decide(settings, login.c_str(), token.c_str(), nullptr);

    if (d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG) {
        if (d.sealed) {
            r.add("format", "format", "2.0 (sealed)");
            r.add("seal", "seal", d.reason == AUTH_SEAL_BROKEN ? "does not hold"
                                  : d.deciphered             ? "holds"
                                                             : "holds, but the fields are not version, user, time");
            r.add_number("length", "sealed bytes", static_cast<long long>(d.length));
        } else {
            r.add("format", "format", "1.0 (enciphered)");
            r.add("deciphered", "deciphered",
                  !d.deciphered ? "no (the text does not decode to whole blocks)"
                  : d.parsed    ? "yes"
                                : "to whole blocks, but not to a token (another key, or not a token)");
            r.add_number("length", "deciphered bytes", static_cast<long long>(d.length));
        }
        r.add("parsed", "parsed", d.parsed ? "yes" : "no");
        if (d.parsed) {
            r.add("version", "version", d.token.version);
            r.add("user", "token user", d.token.user);
            r.add_number("issued", "issued", d.token.ctime);
            r.add("issued_utc", "issued (UTC)", utc_text(d.token.ctime));
        }
    }
    r.add_number("now", "now", now);
    r.add("now_utc", "now (UTC)", utc_text(now));
    if (d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG && d.parsed)
        r.add_number("age", "age (seconds)", d.age);
    r.add_number("max_life", "maximum age (seconds)", max_life);
    r.add("min_version", "minimum version", sealed_only ? TOKEN_VERSION_SEALED : TOKEN_VERSION_1);
    r.add("login", o.user ? "logon user" : "logon user (the token's)", login);
    if (d.previous_present) {
        r.add_number("previous_rotated_at", "previous key replaced at", d.rotated_at);
        honoured_window(d.rotated_at, max_life, previous_life, r);
        const bool ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                     static_cast<std::uint32_t>(d.rotated_at)) < 0;
        r.add("previous_honoured", "previous key honoured",
              d.previous_honoured ? "yes"
              : ahead             ? "no (not yet: the rotation time is further ahead than the clock allowance)"
                                  : "no (the rotation is too long ago)");
    }
    if (d.reason == AUTH_ACCEPTED)
        r.add("accepted_by", "accepted under", d.previous_used ? "the previous key" : "the key");
    r.add("verdict", "verdict", d.reason == AUTH_ACCEPTED ? "accepted" : "refused");
    r.add("reason", "reason", auth_reason_text(d.reason));
    r.add("reason_code", "reason code", auth_reason_name(d.reason));
    out += render(r, o.json);
    return d.reason == AUTH_ACCEPTED ? 0 : 1;
}

int explain(const options& o, std::string& out, std::string& err)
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
    return explain_log(o.positional[0], o.json, offset, out, err);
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
    if (o.version && *o.version != TOKEN_VERSION_1 && *o.version != TOKEN_VERSION_SEALED) {
        usage_error(err, "--version needs 1.0 or 2.0");
        return 2;
    }
    const bool sealed = o.version && *o.version == TOKEN_VERSION_SEALED;
    const std::string key_path = o.key ? *o.key : plat_module_key_path();
    report r;
    const std::optional<shared_key> key = key_facts(key_path, r, false);
    int status = 1;
    if (key) {
        const cgi_token token = cgi_issue_token(*key, sealed, o.positional[0], now);
        r.add("version", "version", sealed ? TOKEN_VERSION_SEALED : TOKEN_VERSION_1);
        r.add("user", "user", o.positional[0]);
        r.add_number("issued", "issued", now);
        r.add("issued_utc", "issued (UTC)", utc_text(now));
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

int admin_run(const std::vector<std::string>& args, std::string& out, std::string& err)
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
    options o;
    if (command != "key-info" && command != "decode" && command != "issue" && command != "rotate" &&
        command != "explain") {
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
        return rotate(o.positional, o.json, out, err);
    if (command == "explain")
        return explain(o, out, err);
    return issue(o, out, err);
}
