#include "auth_check.h"

#include "decimal.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "token.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

std::atomic<std::int32_t> max_life{AUTH_DEFAULT_MAX_LIFE};

// Signed 32-bit differences and negations that wrap, done unsigned.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

std::int32_t token_max_life()
{
    return max_life.load(std::memory_order_relaxed);
}

void set_token_max_life(std::int32_t seconds)
{
    max_life.store(seconds, std::memory_order_relaxed);
}

std::int32_t max_life_seconds(const char* minutes)
{
    const std::int64_t seconds = parse_decimal_bounded(minutes, INT32_MAX) * 60;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(seconds);
}

const char* auth_reason_text(auth_reason reason)
{
    switch (reason) {
    case AUTH_ACCEPTED: return "accepted";
    case AUTH_TEXT_TOO_LONG: return "the user name or the token is longer than the gateway takes";
    case AUTH_KEY_UNUSABLE: return "key missing or unusable";
    case AUTH_NOT_A_TOKEN: return "cannot be deciphered or is not a token";
    case AUTH_WRONG_VERSION: return "wrong version";
    case AUTH_OTHER_USER: return "issued for another user";
    case AUTH_TOO_OLD: return "older than the maximum age";
    case AUTH_IN_FUTURE: return "issued in the future";
    case AUTH_SEAL_BROKEN: return "the seal does not hold: the token was changed, cut short, or made under another key";
    case AUTH_BELOW_MIN_VERSION: return "a 1.0 token, and the gateway takes only 2.0 (~kx_auth_token_min_version)";
    }
    return "refused";
}

const char* auth_reason_name(auth_reason reason)
{
    switch (reason) {
    case AUTH_ACCEPTED: return "accepted";
    case AUTH_TEXT_TOO_LONG: return "too-long";
    case AUTH_KEY_UNUSABLE: return "key-unusable";
    case AUTH_NOT_A_TOKEN: return "not-a-token";
    case AUTH_WRONG_VERSION: return "wrong-version";
    case AUTH_OTHER_USER: return "other-user";
    case AUTH_TOO_OLD: return "too-old";
    case AUTH_IN_FUTURE: return "in-future";
    case AUTH_SEAL_BROKEN: return "broken-seal";
    case AUTH_BELOW_MIN_VERSION: return "below-min-version";
    }
    return "refused";
}

const char AUTH_CODE_NO_TOKEN[] = "no-token";
const char AUTH_CODE_NOT_CHECKED[] = "not-checked";
const char AUTH_CODE_UNDETERMINED[] = "undetermined";

const char* auth_decision_code(const auth_decision& decision)
{
    const bool unread = decision.reason == AUTH_NOT_A_TOKEN || decision.reason == AUTH_SEAL_BROKEN;
    if (unread && !decision.deciphered && !decision.previous_used)
        return AUTH_CODE_NO_TOKEN;
    return auth_reason_name(decision.reason);
}

auth_reason auth_judge(const char* login, const auth_evidence& evidence, std::int32_t now, std::int32_t max_life,
                       bool sealed_only, std::int32_t* age)
{
    const TokenData& token = *evidence.token;
    const std::int32_t token_age = wrapping_sub(now, token.ctime);
    if (age)
        *age = token_age;
    // A refusal of a token that did not even parse says so rather than
    // naming what its noise happened to hold.
    const auth_reason unparsed = evidence.seal_broken ? AUTH_SEAL_BROKEN : AUTH_NOT_A_TOKEN;
    // Each format carries its own version: a 1.0 token that deciphers to
    // "2.0" is not sealed, and is refused.
    const char* version = evidence.sealed ? TOKEN_VERSION_SEALED : TOKEN_VERSION_1;
    if (std::strcmp(login, token.user) != 0)
        return evidence.parsed ? AUTH_OTHER_USER : unparsed;
    if (std::strcmp(token.version, version) != 0)
        return evidence.parsed ? AUTH_WRONG_VERSION : unparsed;
    if (!evidence.sealed && sealed_only)
        return AUTH_BELOW_MIN_VERSION;
    if (token_age >= max_life)
        return AUTH_TOO_OLD;
    if (token_age <= wrapping_sub(0, max_life))
        return AUTH_IN_FUTURE;
    return AUTH_ACCEPTED;
}

namespace {

// The token under one key: opened by its seal (2.0) or deciphered (1.0),
// parsed, compared.
void check_under(const shared_key& key, const char* login, const char* password, const auth_settings& settings,
                 diag_log* log, auth_decision* d)
{
    std::optional<std::vector<std::uint8_t>> data;
    std::vector<std::uint8_t> decoded;
    int count = 0;
    b64_decode(password, std::strlen(password), decoded, count);
    d->sealed = token_is_sealed(decoded.size(), decoded.data());
    bool seal_broken = false;
    if (d->sealed) {
        std::vector<std::uint8_t> message;
        const sealed_status opened = OpenSealedToken(shared_key_seal(key), decoded.size(), decoded.data(), message);
        seal_broken = opened == SEALED_BROKEN;
        if (opened == SEALED_OK)
            data = std::move(message);
    } else {
        DecryptToken(&key.schedule, password, data);
    }
    d->deciphered = data.has_value();
    d->length = data ? data->size() : 0;
    // The deciphered bytes as text: up to the first zero, within the length.
    std::string shown = "(null)";
    if (data) {
        const auto* bytes = data->data();
        const std::size_t n = data->size();
        const void* zero = n ? std::memchr(bytes, 0, n) : nullptr;
        shown.assign(reinterpret_cast<const char*>(bytes),
                     zero ? static_cast<const std::uint8_t*>(zero) - bytes : n);
    }
    diag_log_line(log, "authentication_check", "tokenlen=[%d] token=[%s]", static_cast<int>(d->length),
                  log_value(shown).c_str());

    d->token = GetToken(d->length, data ? data->data() : nullptr, log);
    d->parsed = d->deciphered && d->token.ctime != 0;
    d->reason = auth_judge(login, auth_evidence{d->sealed, seal_broken, d->parsed, &d->token}, settings.now,
                           settings.max_life, settings.sealed_only, &d->age);
}

}  // namespace

std::int32_t previous_key_allowance(std::int32_t max_life, std::int32_t previous_life)
{
    const std::int32_t allowance = max_life < previous_life ? max_life : previous_life;
    return allowance > 0 ? allowance : 0;
}

bool previous_key_honoured(std::int32_t rotated_at, std::int32_t now, std::int32_t max_life,
                           std::int32_t previous_life)
{
    const std::int32_t since = wrapping_sub(now, rotated_at);
    return since < previous_life && since >= -previous_key_allowance(max_life, previous_life);
}

auth_decision authentication_decide(const auth_settings& settings, const char* login, const char* password,
                                    diag_log* log)
{
    auth_decision d{};
    // The module converts both into TOKEN_TEXT_MAX bytes and refuses what
    // does not fit before it gets here.
    d.reason = AUTH_TEXT_TOO_LONG;
    if (std::strlen(login) > TOKEN_TEXT_MAX || std::strlen(password) > TOKEN_TEXT_MAX)
        return d;
    d.reason = AUTH_KEY_UNUSABLE;
    diag_log_line(log, "authentication_check", "login=[%s]", log_value(login).c_str());

    key_file_report key_found;
    const std::optional<shared_key> key = load_shared_key(settings.key_path, &key_found);
    key_file_note_missing(settings.key_path, key_found);
    if (!key)
        diag_log_line(log, "authentication_check", "Problem with 3DES key.");
    else
        check_under(*key, login, password, settings, log, &d);
    if (d.reason == AUTH_BELOW_MIN_VERSION)
        diag_log_line(log, "authentication_check",
                      "Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.");
    if (d.reason == AUTH_ACCEPTED || d.reason == AUTH_BELOW_MIN_VERSION)
        return d;

    // A token issued before the rotation, still under way across the hosts.
    const std::optional<previous_key> previous = load_previous_key(settings.key_path, nullptr);
    if (!previous)
        return d;
    d.previous_present = true;
    d.rotated_at = previous->rotated_at;
    d.previous_honoured = previous_key_honoured(previous->rotated_at, settings.now, settings.max_life,
                                                settings.previous_life);
    if (!d.previous_honoured)
        return d;
    auth_decision under_previous = d;
    check_under(previous->key, login, password, settings, nullptr, &under_previous);
    d.previous_token = under_previous.token;
    if (under_previous.reason != AUTH_ACCEPTED)
        return d;
    under_previous.previous_token = under_previous.token;
    under_previous.previous_used = true;
    diag_log_line(log, "authentication_check", "Token accepted under the previous key, replaced at %d.",
                  static_cast<int>(previous->rotated_at));
    return under_previous;
}

int authentication_check(const char* login, const char* password, std::int32_t max_life,
                         std::int32_t previous_life, bool sealed_only, diag_log* log, auth_decision* decided)
{
    const auth_settings settings{plat_module_key_path(), max_life, previous_life, plat_time_now(), sealed_only};
    const auth_decision decision = authentication_decide(settings, login, password, log);
    if (decided)
        *decided = decision;
    return decision.reason == AUTH_ACCEPTED ? 1 : 0;
}
