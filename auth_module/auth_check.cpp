#include "auth_check.h"

#include "keyfile.h"
#include "layout.h"
#include "module_log_lines.h"
#include "replay_store.h"
#include "signkey.h"
#include "token.h"

#include <algorithm>
#include <climits>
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
    case AUTH_BELOW_BOUND_VERSION:
        return "a token of a format before 3.1, and the gateway takes only 3.1 (~kx_auth_token_min_version, "
               "~kx_auth_token_audience or ~kx_auth_token_single_use)";
    case AUTH_WRONG_AUDIENCE:
        return "a 3.1 token for another gateway: its audience is not in ~kx_auth_token_audience";
    case AUTH_REPLAYED: return "a 3.1 token used before: the replay store holds it already";
    case AUTH_STORE_UNUSABLE: return "the replay store (~kx_auth_token_single_use) cannot be used";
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
    case AUTH_BELOW_BOUND_VERSION: return "below-min-version";
    case AUTH_WRONG_AUDIENCE: return "wrong-audience";
    case AUTH_REPLAYED: return "replayed";
    case AUTH_STORE_UNUSABLE: return "store-unusable";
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
    case TOKEN_FORMAT_3_0:
    case TOKEN_FORMAT_3_1: return AUTH_BAD_SIGNATURE;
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
    case TOKEN_FORMAT_3_1: return AUTH_BELOW_BOUND_VERSION;
    }
    return AUTH_BELOW_MIN_VERSION;
}

}  // namespace

token_format auth_min_format(const auth_policy& policy)
{
    const bool bound = policy.audiences || policy.replay_store;
    if (bound && policy.min_format < TOKEN_FORMAT_3_1)
        return TOKEN_FORMAT_3_1;
    return policy.min_format;
}

std::vector<std::string> audience_list(const std::string& text)
{
    std::vector<std::string> list;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find(',', from);
        if (end == std::string::npos)
            end = text.size();
        std::size_t first = from, last = end;
        while (first < last && (text[first] == ' ' || text[first] == '\t'))
            ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
            --last;
        if (last > first)
            list.push_back(text.substr(first, last - first));
        from = end + 1;
    }
    return list;
}

std::int32_t replay_keep(std::int32_t max_life)
{
    if (max_life <= 0)
        return 0;
    return max_life > INT32_MAX / 2 ? INT32_MAX : 2 * max_life;
}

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
    const token_format minimum = auth_min_format(policy);
    if (evidence.format < minimum)
        return below_minimum(minimum);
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

    // The version, user and time, as every format has them; a 3.1 token's
    // audience and nonce after them have a line of their own.
    d->token = GetToken(data ? token_user_time_length(d->format, *data) : 0, data ? data->data() : nullptr, log);
    d->bound = false;
    d->message.clear();
    if (data && token_facts(d->format).fields == TOKEN_FIELDS_BOUND) {
        const std::optional<bound_fields> fields = token_bound_fields(data->data(), data->size());
        if (fields) {
            d->bound = true;
            d->audience.assign(reinterpret_cast<const char*>(data->data() + fields->audience_at),
                               fields->audience_length);
            std::memcpy(d->nonce.data(), data->data() + fields->nonce_at, TOKEN_NONCE_SIZE);
            d->message = *data;
            diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_TOKEN_BINDING, log_value(d->audience).c_str(),
                          token_nonce_hex(d->nonce.data()).c_str());
        }
    }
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
    case TOKEN_FORMAT_3_1:
        // Never under a shared key (decide_signed): nothing opens.
        break;
    }
    judge_opened(data, seal_broken, login, settings, log, d);
}

// The signed token (3.0, 3.1) of `view` under one public key.
void check_signed_under(const public_key_bytes& key, const char* login, const token_view& view,
                        const auth_settings& settings, diag_log* log, auth_decision* d)
{
    std::optional<std::vector<std::uint8_t>> data;
    std::vector<std::uint8_t> message;
    const signed_status opened = OpenSignedToken(key.data(), view.decoded.size(), view.decoded.data(), message);
    if (opened == SIGNED_OK)
        data = std::move(message);
    d->format = view.format;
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

// A signed token (3.0, 3.1): under the public key file at `public_path`,
// then under its previous public key.
auth_decision decide_signed(const auth_settings& settings, const char* login, const token_view& view,
                            const std::string& public_path, diag_log* log)
{
    auth_decision d{};
    d.reason = AUTH_KEY_UNUSABLE;
    d.format = view.format;
    sign_file_status found = SIGN_FILE_OK;
    const std::optional<public_key_bytes> key = read_public_key(public_path.c_str(), &found);
    // The previous public key is honoured only beside a public key that
    // loads, as the previous key file is beside its key file: deleting (or
    // spoiling) tarvolin.pub stops every signed logon at once.
    if (!key) {
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_NO_PUBLIC_KEY, log_value(public_path).c_str(),
                      sign_file_problem(found));
        return d;
    }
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
    const bool signature_held = d.reason != AUTH_BAD_SIGNATURE;
    return under_previous(d, previous->rotated_at, settings, true, log, [&](auth_decision* under) {
        if (!signature_held) {
            check_signed_under(previous->key, login, view, settings, nullptr, under);
            return;
        }
        under->reason = AUTH_BAD_SIGNATURE;
        under->token = TokenData{};
    });
}

// A token of `format` refused at once by a gateway that takes `minimum`,
// a signed format, and no older one; its line names why.
auth_decision refused_below(token_format format, token_format minimum, const auth_policy& policy, diag_log* log)
{
    auth_decision d{};
    d.format = format;
    d.reason = below_minimum(minimum);
    const char* version = token_facts(format).version;
    switch (minimum) {
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:  // checked under the key file: never refused here
        break;
    case TOKEN_FORMAT_3_0:
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_BELOW_3_0_REFUSED, version);
        break;
    case TOKEN_FORMAT_3_1:
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_BELOW_3_1_REFUSED, version,
                      policy.min_format == TOKEN_FORMAT_3_1 ? "~kx_auth_token_min_version is 3.1"
                      : policy.audiences                    ? "~kx_auth_token_audience is set"
                                                            : "~kx_auth_token_single_use is set");
        break;
    }
    return d;
}

// What binds a 3.1 token, once every other check has held: its audience
// against the audience list, then the replay store, which enters it (and
// so takes it) or refuses it. Any other decision passes as it is.
auth_decision bound_checks(auth_decision d, const auth_settings& settings, diag_log* log)
{
    const auth_policy& policy = settings.policy;
    if (d.reason != AUTH_ACCEPTED || !d.bound)
        return d;
    const std::vector<std::string> audiences = policy.audiences ? audience_list(*policy.audiences)
                                                                : std::vector<std::string>();
    if (policy.audiences && std::find(audiences.begin(), audiences.end(), d.audience) == audiences.end()) {
        d.reason = AUTH_WRONG_AUDIENCE;
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_WRONG_AUDIENCE, log_value(d.audience).c_str());
        return d;
    }
    if (!policy.replay_store)
        return d;
    const replay_result entered = replay_store_enter(policy.replay_store->c_str(), d.message.data(),
                                                     d.message.size(), d.token.ctime, settings.now,
                                                     replay_keep(policy.max_life));
    switch (entered.status) {
    case REPLAY_FIRST_USE:
        break;
    case REPLAY_SEEN:
        d.reason = AUTH_REPLAYED;
        d.first_used = entered.first_used;
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_REPLAYED, static_cast<int>(entered.first_used));
        break;
    case REPLAY_UNUSABLE:
        d.reason = AUTH_STORE_UNUSABLE;
        d.store_problem = entered.problem;
        diag_log_line(log, MODULE_LOG_CHECK, MODULE_LINE_STORE_UNUSABLE, log_value(*policy.replay_store).c_str(),
                      entered.problem.c_str());
        break;
    }
    return d;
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
    // no key file, and refuses every older format at once.
    const token_format minimum = auth_min_format(settings.policy);
    const bool public_key_only = token_facts(minimum).key == TOKEN_KEY_PAIR;
    if (public_key_only && format < minimum)
        return refused_below(format, minimum, settings.policy, log);
    switch (format) {
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
        break;
    case TOKEN_FORMAT_3_0:
    case TOKEN_FORMAT_3_1: {
        // Checked under the public key alone. Where there is none, and
        // signed tokens are not required, it is read as any other token was
        // before 3.0: as 1.0.
        const std::string public_path = path_beside(settings.key_path, LAYOUT_PUBLIC_KEY_FILE);
        if (public_key_only || !plat_path_missing(public_path.c_str()))
            return bound_checks(decide_signed(settings, login, view, public_path, log), settings, log);
        format = TOKEN_FORMAT_1_0;
        break;
    }
    }
    // What is left is checked under the key file.
    d.format = format;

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
