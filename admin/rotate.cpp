#include "command.h"

#include "auth_check.h"
#include "des.h"
#include "key_info.h"
#include "key_replace.h"
#include "keyfile.h"
#include "keygen.h"
#include "mime64_new.h"
#include "platform.h"
#include "report.h"
#include "sign_key.h"
#include "who_may_read.h"
#include "wipe.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace {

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
int rotate_key(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err)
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

}  // namespace

int rotate_command(const options& o, std::string& out, std::string& err, admin_flush)
{
    return o.pair ? rotate_pair(o.positional, o.json, out, err) : rotate_key(o.positional, o.json, out, err);
}
