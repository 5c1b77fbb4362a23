#include "sign_key.h"

#include "cgi_handler.h"
#include "command.h"
#include "ed25519.h"
#include "key_replace.h"
#include "keyfile.h"
#include "layout.h"
#include "os_random.h"
#include "platform.h"
#include "signkey.h"
#include "text_values.h"
#include "who_may_read.h"
#include "wipe.h"

#include <cstring>

namespace {

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file name's ending of a layout.h name: ".sign", ".pub".
std::string suffix_of(const char* layout_name)
{
    const char* dot = std::strrchr(layout_name, '.');
    return dot ? dot : "";
}

// The line of a key file for the 32 bytes `key`: no copy of it is left
// behind unwiped.
std::string key_line(const std::uint8_t* key)
{
    std::string text = sign_file_text(key);
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    crypto_wipe(&text[0], text.size());
    return line;
}

// A new pair; false when the random source fails. The caller wipes `key`.
bool new_pair(signing_key* key)
{
    if (!plat_os_random(key->seed, sizeof key->seed))
        return false;
    ed25519_public_key(key->seed, key->public_key.data());
    return true;
}

// The files to write, prepared before any is written; released by release().
struct writes {
    std::vector<std::string> paths;
    std::vector<plat_key_target> targets;
};

bool prepare(writes& w, report& r)
{
    w.targets.resize(w.paths.size());
    for (std::size_t i = 0; i < w.paths.size(); ++i)
        if (!plat_key_prepare(w.paths[i].c_str(), &w.targets[i])) {
            for (std::size_t j = 0; j < i; ++j)
                plat_key_release(&w.targets[j]);
            r.add("problem", "problem", "the file " + w.paths[i] + " cannot be written");
            return false;
        }
    return true;
}

void release(writes& w)
{
    for (plat_key_target& target : w.targets)
        plat_key_release(&target);
}

// Every file of `w` prepared, then a new pair in `key`; false, holding
// nothing and with the problem in `r`, when either fails.
bool prepare_pair(writes& w, signing_key* key, report& r)
{
    if (!prepare(w, r))
        return false;
    if (new_pair(key))
        return true;
    release(w);
    r.add("problem", "problem", "the operating system's random source failed; nothing was written");
    return false;
}

// Writes `texts` into the prepared files in their order, stopping at the
// first that fails; releases them all. The number written.
std::size_t commit(writes& w, const std::vector<std::string>& texts)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < w.targets.size(); ++i) {
        if (written == i && plat_key_commit(&w.targets[i], texts[i].data(), texts[i].size()))
            ++written;
        plat_key_release(&w.targets[i]);
    }
    return written;
}

// A new file of the pair takes the protection of `model` when there is one.
void protect_like(const std::string& model, const std::string& path, report& r)
{
    if (plat_path_missing(model.c_str()))
        return;
    if (!plat_copy_protection(model.c_str(), path.c_str()))
        r.warnings.push_back(path + " did not get the protection of " + model + "; give it the same by hand");
}

// What the files hold when read back: the pair written, by check value.
bool read_back(const std::string& sign_path, const std::string& public_path, const signing_key& written, report& r)
{
    sign_file_status sign_found = SIGN_FILE_OK, public_found = SIGN_FILE_OK;
    std::optional<signing_key> sign = read_signing_key(sign_path.c_str(), &sign_found);
    const std::optional<public_key_bytes> pub = read_public_key(public_path.c_str(), &public_found);
    const bool sign_ok = sign && sign->public_key == written.public_key;
    const bool public_ok = pub && *pub == written.public_key;
    if (sign)
        crypto_wipe(sign->seed, sizeof sign->seed);
    r.add("sign_check_value", "signing key's public key check value",
          sign ? public_key_check_value(sign->public_key) : std::string("(does not load: ") +
                                                                sign_file_problem(sign_found) + ")");
    r.add("public_check_value", "public key check value",
          pub ? public_key_check_value(*pub) : std::string("(does not load: ") + sign_file_problem(public_found) + ")");
    if (!sign_ok || !public_ok)
        r.add("problem", "problem", "the files read back do not hold the pair written");
    return sign_ok && public_ok;
}

// At most one SIGN_FILE for `command`; else a usage error in `err`.
bool one_sign_file(const std::vector<std::string>& positional, const char* command, std::string& err)
{
    if (positional.size() <= 1)
        return true;
    err += std::string("tarvolin_admin: ") + command + " takes at most one SIGN_FILE\nTry tarvolin_admin --help.\n";
    return false;
}

// The signing key file at `path`: whether it loads (if not, why) and the
// check value of its public key. The caller wipes the key it gets.
std::optional<signing_key> signing_key_facts(const std::string& path, report& r)
{
    sign_file_status found = SIGN_FILE_OK;
    std::optional<signing_key> key = read_signing_key(path.c_str(), &found);
    r.add("sign_key_file", "signing key file", path);
    r.add_bool("loads", "loads", key.has_value());
    if (!key)
        r.add("problem", "problem", sign_file_problem(found));
    else
        r.add("check_value", "public key check value", public_key_check_value(key->public_key));
    return key;
}

std::string key_path_of(const std::vector<std::string>& positional)
{
    return positional.empty() ? default_sign_key_path() : positional[0];
}

// Why `path` is refused where a signing key file is wanted: its name does
// not say so, and a public key file, which has the same form, would be
// taken for a private key.
std::string not_a_sign_file(const std::string& path)
{
    return "not a signing key file: its name does not end in " + suffix_of(LAYOUT_SIGN_KEY_FILE) +
           (is_public_key_file(path) ? " (it names a public key file)" : "") + "; nothing was read or written";
}

}  // namespace

std::string default_sign_key_path()
{
    return path_beside(plat_module_key_path(), LAYOUT_SIGN_KEY_FILE);
}

bool is_sign_key_file(const std::string& path)
{
    return ends_with(path, suffix_of(LAYOUT_SIGN_KEY_FILE));
}

bool is_public_key_file(const std::string& path)
{
    return ends_with(path, suffix_of(LAYOUT_PUBLIC_KEY_FILE));
}

int sign_key_new(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err)
{
    if (!one_sign_file(positional, "sign-key new", err))
        return 2;
    const std::string sign_path = key_path_of(positional);
    const std::string public_path = path_beside(sign_path, LAYOUT_PUBLIC_KEY_FILE);
    const std::string key_path = path_beside(sign_path, LAYOUT_KEY_FILE);
    report r;
    r.add("sign_key_file", "signing key file", sign_path);
    if (!is_sign_key_file(sign_path)) {
        r.add("problem", "problem", not_a_sign_file(sign_path));
        out += render(r, json);
        return 1;
    }
    r.add("public_key_file", "public key file", public_path);
    std::optional<signing_key> existing = read_signing_key(sign_path.c_str(), nullptr);
    if (existing) {
        crypto_wipe(existing->seed, sizeof existing->seed);
        r.add("problem", "problem",
              "a signing key is already there: tarvolin_admin rotate --pair replaces it without a failed logon");
        out += render(r, json);
        return 1;
    }
    writes w;
    w.paths = {public_path, sign_path};
    signing_key key{};
    if (!prepare_pair(w, &key, r)) {
        out += render(r, json);
        return 1;
    }
    // The public key first: a public key without its signing key changes
    // nothing, a signing key without its public key would sign for nobody.
    // Moved into place, never copied: an initializer list would copy the
    // signing key's line and leave the copy unwiped.
    std::vector<std::string> texts;
    texts.reserve(2);
    texts.push_back(key_line(key.public_key.data()));
    texts.push_back(key_line(key.seed));
    const std::size_t written = commit(w, texts);
    crypto_wipe(&texts[1][0], texts[1].size());
    if (written == 2) {
        protect_like(key_path, sign_path, r);
        protect_like(key_path, public_path, r);
    } else {
        r.add("problem", "problem", "writing " + w.paths[written] + " failed");
    }
    const bool done = written == 2 && read_back(sign_path, public_path, key, r);
    crypto_wipe(key.seed, sizeof key.seed);
    out += render(r, json);
    return done ? 0 : 1;
}

int rotate_pair(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err)
{
    if (!one_sign_file(positional, "rotate --pair", err))
        return 2;
    const std::string sign_path = key_path_of(positional);
    const std::string public_path = path_beside(sign_path, LAYOUT_PUBLIC_KEY_FILE);
    const std::string previous_path = previous_public_key_path(public_path);
    report r;
    r.add("sign_key_file", "signing key file", sign_path);
    if (!is_sign_key_file(sign_path)) {
        r.add("problem", "problem", not_a_sign_file(sign_path));
        out += render(r, json);
        return 1;
    }
    r.add("public_key_file", "public key file", public_path);
    r.add("previous_public_key_file", "previous public key file", previous_path);
    // A previous public key here is that of a rotation not yet finished, the
    // key the gateways may still hold: a second rotation would put the
    // public key that no gateway has received yet in its place. Refused,
    // and nothing is written.
    if (!plat_path_missing(previous_path.c_str())) {
        const std::optional<previous_public_key> previous = read_previous_public_key(public_path, nullptr);
        if (previous)
            r.add("previous_check_value", "previous public key check value", public_key_check_value(previous->key));
        r.add("problem", "problem",
              "a previous public key is already there: a rotation is under way, and rotating again would put the "
              "public key that no gateway holds yet in the place of the one they hold. Finish this rotation "
              "(copy " + previous_path + " and " + public_path + " to every gateway host, then " + sign_path +
                  " to every CGI host), then rotate again from fresh copies of the live files; nothing was written");
        out += render(r, json);
        return 1;
    }
    sign_file_status found = SIGN_FILE_OK;
    std::optional<signing_key> old = read_signing_key(sign_path.c_str(), &found);
    if (!old) {
        r.add("problem", "problem", std::string("the signing key does not load, nothing to rotate: ") +
                                        sign_file_problem(found));
        out += render(r, json);
        return 1;
    }
    const public_key_bytes old_public = old->public_key;
    crypto_wipe(old->seed, sizeof old->seed);
    writes w;
    w.paths = {previous_path, public_path, sign_path};
    signing_key key{};
    if (!prepare_pair(w, &key, r)) {
        out += render(r, json);
        return 1;
    }
    // The old public key kept as the previous one first, then the new
    // public key, then the signing key: at each step every token signed
    // under either key is taken beside these files.
    const std::int32_t now = plat_time_now();
    std::vector<std::string> texts;
    texts.reserve(3);
    texts.push_back(previous_key_text(sign_file_text(old_public.data()), now));
    texts.push_back(key_line(key.public_key.data()));
    texts.push_back(key_line(key.seed));
    const std::size_t written = commit(w, texts);
    crypto_wipe(&texts[2][0], texts[2].size());
    if (written >= 1)
        protect_like(public_path, previous_path, r);
    if (written < 3)
        r.add("problem", "problem", "writing " + w.paths[written] + " failed");
    r.add("previous_check_value", "previous public key check value", public_key_check_value(old_public));
    const bool done = written == 3 && read_back(sign_path, public_path, key, r);
    crypto_wipe(key.seed, sizeof key.seed);
    if (done) {
        r.add_number("rotated_at", "replaced at", now);
        // In the order of the guide's steps (docs/tokens.md, "Rotating the pair").
        r.add("to_do", "to do",
              "copy " + previous_path + ", then " + public_path + ", to every gateway host; then " + public_path +
                  ", then " + sign_path + ", to every CGI host");
    }
    out += render(r, json);
    return done ? 0 : 1;
}

bool sign_key_facts(const std::string& path, std::int32_t now, report& r)
{
    sign_file_status found = SIGN_FILE_OK;
    if (is_sign_key_file(path)) {
        std::optional<signing_key> key = signing_key_facts(path, r);
        if (key)
            crypto_wipe(key->seed, sizeof key->seed);
        return key.has_value();
    }
    const std::optional<public_key_bytes> key = read_public_key(path.c_str(), &found);
    r.add("public_key_file", "public key file", path);
    r.add_bool("loads", "loads", key.has_value());
    if (!key)
        r.add("problem", "problem", sign_file_problem(found));
    else
        r.add("check_value", "public key check value", public_key_check_value(*key));
    const std::string previous_path = previous_public_key_path(path);
    if (plat_path_missing(previous_path.c_str()))
        return key.has_value();
    sign_file_status previous_found = SIGN_FILE_OK;
    const std::optional<previous_public_key> previous = read_previous_public_key(path, &previous_found);
    r.add("previous_key_file", "previous public key file", previous_path);
    r.add_bool("previous_loads", "previous public key loads", previous.has_value());
    if (!previous) {
        r.add("previous_problem", "previous public key problem", sign_file_problem(previous_found));
        return key.has_value();
    }
    r.add("previous_check_value", "previous public key check value", public_key_check_value(previous->key));
    r.add_number("previous_rotated_at", "previous public key replaced at", previous->rotated_at);
    r.add_time("previous_rotated_utc", "previous public key replaced at (UTC)", previous->rotated_at);
    // Honoured only beside a public key that loads, as the module honours it.
    const bool honoured =
        previous_key_honoured(previous->rotated_at, now, AUTH_DEFAULT_MAX_LIFE, AUTH_PREVIOUS_KEY_LIFE);
    r.add_bool("previous_honoured", "previous public key honoured now", key && honoured,
               key || !honoured ? "" : "no (the public key does not load, and the previous one is honoured only "
                                       "beside one that does)");
    return key.has_value();
}

std::string issue_problem(const cgi_token& token)
{
    switch (token.status) {
    case CGI_TOKEN_ISSUED: return "none";
    case CGI_TOKEN_NAME_TOO_LONG: return "the user name is longer than 255 bytes";
    case CGI_TOKEN_TEXT_TOO_LONG:
        return "the token would have " + std::to_string(token.length) + " characters, more than the " +
               std::to_string(TOKEN_TEXT_MAX) + " the gateway takes";
    case CGI_TOKEN_NO_KEY: return "the key of the format was not given";
    case CGI_TOKEN_AUDIENCE_UNFIT:
        return "the audience is longer than " + std::to_string(TOKEN_AUDIENCE_MAX) + " bytes";
    case CGI_TOKEN_NO_NONCE: return "the system's random source gave no nonce";
    }
    return "unknown";
}

bool issue_signed(const std::string& path, token_format format, const std::string& user, std::int32_t now,
                  const std::string& audience, report& r)
{
    if (!is_sign_key_file(path)) {
        r.add("sign_key_file", "signing key file", path);
        r.add_bool("loads", "loads", false);
        r.add("problem", "problem", not_a_sign_file(path));
        return false;
    }
    std::optional<signing_key> key = signing_key_facts(path, r);
    if (!key)
        return false;
    const cgi_token token = cgi_issue_token(format, cgi_issuer_keys{nullptr, &*key}, user, now, audience);
    crypto_wipe(key->seed, sizeof key->seed);
    r.add("version", "version", token_facts(format).version);
    r.add("user", "user", user);
    r.add_number("issued", "issued", now);
    r.add_time("issued_utc", "issued (UTC)", now);
    if (token.status == CGI_TOKEN_ISSUED && token_facts(format).fields == TOKEN_FIELDS_BOUND) {
        const token_view view = token_view_of(token.text.c_str());
        const std::size_t m = view.decoded.size() - TOKEN_SIGNATURE_SIZE;
        const std::optional<bound_fields> fields = token_bound_fields(view.decoded.data(), m);
        r.add("audience", "audience", audience);
        if (fields)
            r.add("nonce", "nonce", token_nonce_hex(view.decoded.data() + fields->nonce_at));
    }
    if (token.status == CGI_TOKEN_ISSUED) {
        r.add("token", "token", token.text);
        return true;
    }
    r.add("problem", "no token", issue_problem(token));
    return false;
}

void signed_token_facts(const auth_decision& d, const std::string& key_path, report& r)
{
    const std::string public_path = path_beside(key_path, LAYOUT_PUBLIC_KEY_FILE);
    const std::optional<public_key_bytes> key = read_public_key(public_path.c_str(), nullptr);
    r.add("public_key_file", "public key file", public_path);
    if (key)
        r.add("public_check_value", "public key check value", public_key_check_value(*key));
    r.add("format", "format", token_format_label(d.format));
    r.add("signature", "signature",
          d.reason == AUTH_BAD_SIGNATURE ? "does not verify"
          : d.deciphered                 ? (d.previous_used ? "verifies under the previous public key" : "verifies")
          : d.format == TOKEN_FORMAT_3_1 && !d.parsed
              ? "not checked, or the fields are not version, user, time, audience and a 16-byte nonce"
              : "verifies, but the fields are not version, user, time");
    r.add_number("length", "signed bytes", static_cast<long long>(d.length));
    if (d.bound) {
        r.add("audience", "audience", d.audience);
        r.add("nonce", "nonce", token_nonce_hex(d.nonce.data()));
    }
}

int sign_key_command(const options& o, std::string& out, std::string& err, admin_flush)
{
    if (o.positional.empty() || o.positional[0] != "new") {
        usage_error(err, "sign-key takes the word new");
        return 2;
    }
    return sign_key_new(std::vector<std::string>(o.positional.begin() + 1, o.positional.end()), o.json, out, err);
}
