#include "key_info.h"

#include "auth_check.h"
#include "command.h"
#include "platform.h"
#include "sign_key.h"
#include "who_may_read.h"
#include "wipe.h"

#include <cstdio>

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

namespace {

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

}  // namespace

int key_info_command(const options& o, std::string& out, std::string& err, admin_flush)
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
    return exit_status(!loads || !readable ? CHECK_ERROR : r.warnings.empty() ? CHECK_OK : CHECK_WARNING);
}
