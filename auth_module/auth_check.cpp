#include "auth_check.h"

#include "keyfile.h"
#include "layout.h"
#include "module_log_lines.h"
#include "signkey.h"
#include "token.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Signed 32-bit differences and negations that wrap, done unsigned.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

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
    case AUTH_BAD_SIGNATURE:
        return "the signature does not verify under the public key: the token was changed, cut short, or signed "
               "under another key";
    case AUTH_BELOW_SIGNED_VERSION:
        return "a 1.0 or 2.0 token, and the gateway takes only 3.0 (~kx_auth_token_min_version)";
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
    case AUTH_BAD_SIGNATURE: return "bad-signature";
    case AUTH_BELOW_SIGNED_VERSION: return "below-min-version";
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

namespace {

// What a token that did not even parse is refused as: named for how it was
// read, rather than for what its noise happened to hold.
auth_reason unparsed_reason(const auth_evidence& evidence)
{
    if (!evidence.seal_broken)
        return AUTH_NOT_A_TOKEN;
    switch (evidence.format) {
    case TOKEN_FORMAT_1_0: return AUTH_NOT_A_TOKEN;  // nothing to break: only its deciphering tells
    case TOKEN_FORMAT_2_0: return AUTH_SEAL_BROKEN;
    case TOKEN_FORMAT_3_0: return AUTH_BAD_SIGNATURE;
    }
    return AUTH_NOT_A_TOKEN;
}

// Why a token of a format older than `minimum` is refused.
auth_reason below_minimum(token_format minimum)
{
    switch (minimum) {
    case TOKEN_FORMAT_1_0:  // no format is older
    case TOKEN_FORMAT_2_0: return AUTH_BELOW_MIN_VERSION;
    case TOKEN_FORMAT_3_0: return AUTH_BELOW_SIGNED_VERSION;
    }
    return AUTH_BELOW_MIN_VERSION;
}

}  // namespace

auth_reason auth_judge(const char* login, const auth_evidence& evidence, std::int32_t now, const auth_policy& policy,
                       std::int32_t* age)
{
    const TokenData& token = *evidence.token;
    const std::int32_t token_age = wrapping_sub(now, token.ctime);
    if (age)
        *age = token_age;
    const auth_reason unparsed = unparsed_reason(evidence);
    // Each format carries its own version: a 1.0 token that deciphers to
    // "2.0" is not sealed, and is refused.
    if (std::strcmp(login, token.user) != 0)
        return evidence.parsed ? AUTH_OTHER_USER : unparsed;
    if (std::strcmp(token.version, token_facts(evidence.format).version) != 0)
        return evidence.parsed ? AUTH_WRONG_VERSION : unparsed;
    if (evidence.format < policy.min_format)
        return below_minimum(policy.min_format);
    if (token_age >= policy.max_life)
        return AUTH_TOO_OLD;
    if (token_age <= wrapping_sub(0, policy.max_life))
        return AUTH_IN_FUTURE;
    return AUTH_ACCEPTED;
}

namespace {

// What a check found once the token was opened (2.0, 3.0) or deciphered
// (1.0) into `data` (nothing when it was not): logged, parsed, compared.
void judge_opened(const std::optional<std::vector<std::uint8_t>>& data, bool seal_broken, const char* login,
                  const auth_settings& settings, diag_log* log, auth_decision* d)
{
    d->deciphered = data.has_value();
    d->length = data ? data->size() : 0;
    // The deciphered bytes as text: up to the first zero, within the length.
    std::string shown = MODULE_TOKEN_NONE_SHOWN;
    if (data) {
        const auto* bytes = data->data();
        const std::size_t n = data->size();
        const void* zero = n ? std::memchr(bytes, 0, n) : nullptr;
        shown.assign(reinterpret_cast<const char*>(bytes),
                     zero ? static_cast<const std::uint8_t*>(zero) - bytes : n);
    }
    diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_TOKEN_SHOWN, static_cast<int>(d->length),
                  log_value(shown).c_str());

    d->token = GetToken(d->length, data ? data->data() : nullptr, log);
    // 2.0 is the system's own format: a seal that does not hold says so,
    // where 1.0 has only the lines its peers write. "Under the current key":
    // a previous key may still open it. (3.0 has its own line.)
    if (seal_broken && d->format == TOKEN_FORMAT_2_0)
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_BROKEN_SEAL);
    d->parsed = d->deciphered && d->token.ctime != 0;
    d->reason = auth_judge(login, auth_evidence{d->format, seal_broken, d->parsed, &d->token}, settings.now,
                           settings.policy, &d->age);
}

// The token of `view`, read as `format`, under one shared key: deciphered
// (1.0) or opened by its seal (2.0), parsed, compared.
void check_under(const shared_key& key, const char* login, const token_view& view, token_format format,
                 const auth_settings& settings, diag_log* log, auth_decision* d)
{
    std::optional<std::vector<std::uint8_t>> data;
    bool seal_broken = false;
    d->format = format;
    switch (format) {
    case TOKEN_FORMAT_1_0:
        DecipherToken(&key.schedule, view.decoded.size(), view.decoded.data(), data);
        break;
    case TOKEN_FORMAT_2_0: {
        // The decoder skips what is not in its alphabet and stops at "=", so
        // many texts decode to one token; 1.0 keeps that reading, which its
        // peers rely on. A 2.0 token is taken only in the one text that the
        // CGI writes for its bytes, and any other is a broken token.
        std::vector<std::uint8_t> message;
        seal_key_states seal{};
        if (view.as_issued)
            shared_key_seal_states(key, &seal);
        const sealed_status opened =
            view.as_issued ? OpenSealedTokenPrepared(seal, view.decoded.size(), view.decoded.data(), message)
                           : SEALED_BROKEN;
        crypto_wipe(&seal, sizeof seal);
        seal_broken = opened == SEALED_BROKEN;
        if (opened == SEALED_OK)
            data = std::move(message);
        break;
    }
    case TOKEN_FORMAT_3_0:
        // Never under a shared key (decide_signed): nothing opens.
        break;
    }
    judge_opened(data, seal_broken, login, settings, log, d);
}

// The 3.0 token of `view` under one public key.
void check_signed_under(const public_key_bytes& key, const char* login, const token_view& view,
                        const auth_settings& settings, diag_log* log, auth_decision* d)
{
    std::optional<std::vector<std::uint8_t>> data;
    std::vector<std::uint8_t> message;
    const signed_status opened = OpenSignedToken(key.data(), view.decoded.size(), view.decoded.data(), message);
    if (opened == SIGNED_OK)
        data = std::move(message);
    d->format = TOKEN_FORMAT_3_0;
    judge_opened(data, opened == SIGNED_BAD_SIGNATURE, login, settings, log, d);
}

// After the key refused: the check once more under a previous key, whose
// file gave a key and the rotation time `rotated_at`, when that is
// honoured now. `check` runs the check under it; `public_key` says which
// of the two previous keys it is, for the line of an acceptance.
template <typename Check>
auth_decision under_previous(const auth_decision& d, std::int32_t rotated_at, const auth_settings& settings,
                             bool public_key, diag_log* log, Check check)
{
    auth_decision refused = d;
    refused.previous_present = true;
    refused.rotated_at = rotated_at;
    refused.previous_honoured =
        previous_key_honoured(rotated_at, settings.now, settings.policy.max_life, settings.policy.previous_life);
    if (!refused.previous_honoured)
        return refused;
    auth_decision under = refused;
    check(&under);
    refused.previous_token = under.token;
    if (under.reason != AUTH_ACCEPTED)
        return refused;
    under.previous_token = under.token;
    under.previous_used = true;
    diag_log_line(log, MODULE_LOG_CHECK, public_key ? MODULE_LINE_PREVIOUS_PUBLIC_KEY : MODULE_LINE_PREVIOUS_KEY,
                  static_cast<int>(rotated_at));
    return under;
}

// A 3.0 token: under the public key file at `public_path`, then under its
// previous public key.
auth_decision decide_signed(const auth_settings& settings, const char* login, const token_view& view,
                            const std::string& public_path, diag_log* log)
{
    auth_decision d{};
    d.reason = AUTH_KEY_UNUSABLE;
    d.format = TOKEN_FORMAT_3_0;
    sign_file_status found = SIGN_FILE_OK;
    const std::optional<public_key_bytes> key = read_public_key(public_path.c_str(), &found);
    if (!key)
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_NO_PUBLIC_KEY, log_value(public_path).c_str(),
                      sign_file_problem(found));
    else
        check_signed_under(*key, login, view, settings, log, &d);
    if (d.reason == AUTH_BAD_SIGNATURE)
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_BAD_SIGNATURE);
    if (d.reason == AUTH_ACCEPTED)
        return d;
    const std::optional<previous_public_key> previous = read_previous_public_key(public_path, nullptr);
    if (!previous)
        return d;
    // A signature that holds under the public key holds under no other key
    // (and the same key would judge the token alike): a token refused for its
    // form, user, version or age is not verified a second time. What the
    // previous key would find is a signature that does not hold.
    const bool signature_held = key && d.reason != AUTH_BAD_SIGNATURE;
    return under_previous(d, previous->rotated_at, settings, true, log, [&](auth_decision* under) {
        if (!signature_held) {
            check_signed_under(previous->key, login, view, settings, nullptr, under);
            return;
        }
        under->reason = AUTH_BAD_SIGNATURE;
        under->token = TokenData{};
    });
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
    diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_CHECK_ENTRY, log_value(login).c_str());

    // The password, decoded here once for every check below.
    const token_view view = token_view_of(password);
    token_format format = view.format;
    // A gateway whose oldest format is checked under the public key reads
    // no key file.
    const bool public_key_only = token_facts(settings.policy.min_format).key == TOKEN_KEY_PAIR;
    switch (format) {
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
        break;
    case TOKEN_FORMAT_3_0: {
        // Checked under the public key alone. Where there is none, and 3.0
        // is not required, it is read as any other token was before 3.0:
        // as 1.0.
        const std::string public_path = path_beside(settings.key_path, LAYOUT_PUBLIC_KEY_FILE);
        if (public_key_only || !plat_path_missing(public_path.c_str()))
            return decide_signed(settings, login, view, public_path, log);
        format = TOKEN_FORMAT_1_0;
        break;
    }
    }
    // What is left is checked under the key file: refused at once by a
    // gateway that reads none.
    d.format = format;
    if (public_key_only) {
        d.reason = AUTH_BELOW_SIGNED_VERSION;
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_BELOW_3_0_REFUSED, token_facts(format).version);
        return d;
    }

    // A 2.0 token is opened by its seal alone: no triple-DES schedule.
    const key_use use = token_facts(format).protection == TOKEN_SEALED ? KEY_FOR_SEALED : KEY_FOR_ANY;
    key_file_report key_found;
    std::optional<shared_key> key = load_shared_key(settings.key_path, &key_found, use);
    const auto wipe_key = wipe_at_exit(key);
    key_file_note_missing(settings.key_path, key_found);
    // Without a key that loads, every logon is refused, as before there
    // were previous keys: the previous key is honoured only beside it, so
    // that deleting the key file stops logons at once.
    if (!key) {
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_NO_KEY);
        return d;
    }
    check_under(*key, login, view, format, settings, log, &d);
    if (d.reason == AUTH_BELOW_MIN_VERSION)
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_VERSION_1_0_REFUSED);
    if (d.reason == AUTH_ACCEPTED || d.reason == AUTH_BELOW_MIN_VERSION)
        return d;

    // A token issued before the rotation, still under way across the hosts.
    std::optional<previous_key> previous = load_previous_key(settings.key_path, nullptr, use);
    const auto wipe_previous = wipe_at_exit(previous);
    if (!previous)
        return d;
    return under_previous(d, previous->rotated_at, settings, false, log, [&](auth_decision* under) {
        check_under(previous->key, login, view, format, settings, nullptr, under);
    });
}

int authentication_check(const auth_policy& policy, const char* login, const char* password, diag_log* log,
                         auth_decision* decided)
{
    const auth_settings settings{plat_module_key_path(), plat_time_now(), policy};
    const auth_decision decision = authentication_decide(settings, login, password, log);
    if (decided)
        *decided = decision;
    return decision.reason == AUTH_ACCEPTED ? 1 : 0;
}
