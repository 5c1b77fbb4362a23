/*
 * Works out again why a logon ended as it did, from the facts collected from its log lines, and
 * words the advice that goes with the answer. verdict_from_lines first looks for a fact that
 * settles the reason by itself; failing that, it rebuilds the token from its logged fields and has
 * auth_judge compare it at the check's time, then holds the outcome against the logged result.
 * fix_for takes that verdict together with the same logon, since its advice also draws on the
 * logon's own facts, such as the token length or the store's path. The scratch object lends the
 * unescaped texts their room and carries the last placed stamp from one logon to the next.
 */
#include "explain_logon.h"

#include "auth_check.h"
#include "layout.h"
#include "signkey.h"
#include "text_values.h"
#include "token.h"

#include <cstring>

namespace {

// The codes beyond the reasons' names, shared with the module's central log (auth_check.h).
const char* const NO_TOKEN = AUTH_CODE_NO_TOKEN;
const char* const NOT_CHECKED = AUTH_CODE_NOT_CHECKED;
const char* const UNDETERMINED = AUTH_CODE_UNDETERMINED;

// Whether the log shows every parameter that the module logs on every
// logon: without one of them there is no telling what the check applied.
bool every_value_logged(const logon& l)
{
    // Parameters that are logged under other conditions may be missing without harm to the
    // verdict.
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
        if (HOST_PARAMETERS[i].shown.when == HOST_LOGGED_ALWAYS && !l.logged[i])
            return false;
    return true;
}

}  // namespace

// What to do about a verdict. The install files are named as layout.h
// names them; the key files in a key-info command by their names alone
// (path_beside a folder of none).
void fix_for(const verdict& v, const logon& l, std::string* fix)
{
    // Cleared rather than replaced, so that the caller's string can keep its room from one logon
    // to the next; the branches below only append.
    std::string& f = *fix;
    f.clear();
    // The kind is tested along with the reason, because for the other kinds v.reason holds just
    // its initial value.
    const auto reason = [&](auth_reason r) { return v.kind == VERDICT_REASON && v.reason == r; };
    // Writes the size of the age without its sign, as the sentences around it already say which
    // way it runs. Widening to 64 bits first lets the lowest 32-bit value be negated without
    // overflow. A token that was not parsed has no age and gets "?".
    const auto age = [&]() {
        if (v.have_age)
            f += std::to_string(v.age < 0 ? -static_cast<std::int64_t>(v.age) : v.age);
        else
            f += "?";
    };
    if (reason(AUTH_ACCEPTED)) {
        f += "none";
    } else if (v.kind == VERDICT_NO_TOKEN) {
        f += "most often the CGI issued no token and posted NULL: its log (";
        f += LAYOUT_LOG_FILE;
        f += " on the CGI host) at this time says why: \"Unable to open shared encryption key.\" (tarvolin_admin "
             "key-info --reader with the CGI's account), \"could not read the Kelvandrix user name.\" (the proxy's "
             "ZQ-User), or a \"no token issued\" line; if the CGI log shows a token issued then, the token was cut "
             "short or changed on the way";
    } else if (reason(AUTH_KEY_UNUSABLE)) {
        f += "the gateway cannot load its key file: tarvolin_admin key-info --reader with the gateway's account, "
             "on the gateway host";
    } else if (reason(AUTH_NOT_A_TOKEN)) {
        // A length above zero means that the module had token bytes but could not make a token of
        // them, which points to the key. A length of zero, or none logged, points to the posted
        // text itself.
        f += l.have_tokenlen && l.tokenlen > 0
                 ? "the token was made under another key: compare the key check value of tarvolin_admin key-info "
                   "on the CGI host and on the gateway host, and copy the one key to both"
                 : "the posted text is not a whole token: an empty password, or a token cut short or changed on "
                   "the way";
    } else if (reason(AUTH_SEAL_BROKEN)) {
        f += "compare the key check values of tarvolin_admin key-info on the CGI host and on the gateway host: "
             "if they differ, copy the one key to both; if they agree, the 2.0 token was changed or cut short on "
             "the way";
    } else if (reason(AUTH_OTHER_USER)) {
        f += "the logon user is not the one the token names: the gateway's logon must take the posted ~login "
             "unchanged";
    } else if (reason(AUTH_WRONG_VERSION)) {
        f += "the version inside the token is not the one of its format (1.0, 2.0, 3.0 or 3.1): it was not issued "
             "by tarvolin_cgi";
    } else if (reason(AUTH_BAD_SIGNATURE)) {
        f += "the 3.0 token was changed or cut short on the way, or signed under another key: compare the public "
             "key check values of tarvolin_admin key-info ";
        f += path_beside(std::string(), LAYOUT_SIGN_KEY_FILE);
        f += " on the CGI host and key-info ";
        f += path_beside(std::string(), LAYOUT_PUBLIC_KEY_FILE);
        f += " on the gateway host";
    } else if (reason(AUTH_BELOW_BOUND_VERSION) && l.policy.min_format == TOKEN_FORMAT_3_1) {
        f += "the gateway takes only 3.1 tokens (~kx_auth_token_min_version=3.1, ~kx_auth_token_audience or "
             "~kx_auth_token_single_use): set token_version = 3.1 in ";
        f += LAYOUT_SETTINGS_FILE;
        f += " on every CGI host, with its signing key ";
        f += LAYOUT_SIGN_KEY_FILE;
    } else if (reason(AUTH_WRONG_AUDIENCE)) {
        f += "the token names the junction path [";
        f += l.audience;
        f += "], which this gateway does not take: a logon sent to another gateway's junction path, a token "
             "relayed from another gateway (as it should be, refused), or ~kx_auth_token_audience lacks this "
             "gateway's own junction path";
    } else if (reason(AUTH_REPLAYED)) {
        // v.first_used is filled in by verdict_from_lines for this reason alone, so it must not be
        // read in another branch.
        f += "the token was taken before, at ";
        f += utc_text(v.first_used);
        f += ": a logon page posted again (start over at the proxy), or a captured token presented again (as it "
             "should be, refused)";
    } else if (reason(AUTH_STORE_UNUSABLE)) {
        f += "the replay store ";
        // The path and the problem are put in as the log has them, without unescaping.
        f += l.store_path;
        f += " ";
        f += l.store_problem;
        f += ": every 3.1 logon is refused until it can be used: tarvolin_admin check --store with the path and "
             "--reader with the gateway's account; a file that is not a store, or is damaged, may be removed, and "
             "the module makes a new one (tokens still in flight may then be taken once more)";
    } else if (reason(AUTH_BELOW_SIGNED_VERSION) && l.policy.min_format == TOKEN_FORMAT_3_0) {
        f += "the gateway takes only 3.0 tokens (~kx_auth_token_min_version=3.0): set token_version = 3.0 in ";
        f += LAYOUT_SETTINGS_FILE;
        f += " on every CGI host, with its signing key ";
        f += LAYOUT_SIGN_KEY_FILE;
    } else if (reason(AUTH_BELOW_MIN_VERSION)) {
        f += "the gateway takes only 2.0 tokens (~kx_auth_token_min_version=2.0): set token_version = 2.0 in ";
        f += LAYOUT_SETTINGS_FILE;
        f += " on every CGI host";
    } else if (reason(AUTH_TOO_OLD)) {
        f += "the token reached the gateway ";
        age();
        f += " seconds after it was issued: a logon page posted late or again (start over at the proxy), or the "
             "CGI host's clock runs behind the gateway's (or the gateway's ahead): NTP on both; a larger "
             "~kx_auth_token_max_life only if needed";
    } else if (reason(AUTH_IN_FUTURE)) {
        // Here the age is the gateway's time minus the issue time and so below zero: an age of -90
        // is written as 90 seconds.
        f += "the token was issued ";
        age();
        f += " seconds after the gateway's time: the CGI host's clock runs ahead of the gateway's (or the "
             "gateway's behind): NTP on both";
    } else if (reason(AUTH_TEXT_TOO_LONG)) {
        // Which wording is used depends on whether the user name's conversion failed; a token that
        // was too long gets the one without the code page.
        f += l.user_conversion ? "user names of up to 168 bytes (157 with 2.0 tokens), in characters of the "
                                 "gateway's code page, can log on"
                               : "user names of up to 168 bytes (157 with 2.0 tokens) can log on";
    } else if (v.kind == VERDICT_NOT_CHECKED) {
        // `refused` is null unless the module rejected a parameter's value, and the advice then
        // comes from that parameter's own row. Its reason text is used for the verdict in the same
        // way.
        f += l.refused ? l.refused->refused.fix
                       : "none in the log: the host asked the module not to check this logon, or the log ends "
                         "here";
    } else {
        // Reached for an undetermined verdict, and for a reason that none of the branches above
        // takes.
        f += "decode the token with tarvolin_admin decode on the gateway host if you have it";
    }
}

// The verdict, decided again from the log's lines. What the module's
// comparisons decide comes from auth_judge, fed with the log's facts.
verdict verdict_from_lines(const logon& l, explain_scratch& s)
{
    // Zeroed, so that an early return leaves no warning and no age, and write_logon leaves those
    // facts out.
    verdict v{};
    // The word comes from the logged result, not from the judgement further down, which looks for
    // the reason. The one place that overrides it is the case without a check.
    v.verdict = l.result == OUTCOME_ACCEPTED ? "accepted" : l.result == OUTCOME_REFUSED ? "refused" : "unknown";
    // For the codes beyond the module's reasons. As in set_reason, `v` keeps the pointer to the
    // text without copying it, so the text must outlive the verdict; literals and the parameter
    // rows' texts do.
    auto set = [&](verdict_code kind, const char* text) {
        v.kind = kind;
        v.code = kind == VERDICT_NO_TOKEN ? NO_TOKEN : kind == VERDICT_NOT_CHECKED ? NOT_CHECKED : UNDETERMINED;
        v.text = text;
    };
    auto set_reason = [&](auth_reason reason, const char* text) {
        v.kind = VERDICT_REASON;
        v.reason = reason;
        v.code = auth_reason_name(reason);
        v.text = text;
    };
    // Without the check's entry line there is nothing to judge, so the facts before it decide, in
    // a fixed order: the user name's conversion, the password's, a refused parameter. Any of the
    // three makes the verdict "refused" even when the log has no result line. With none of them, a
    // missing result means not checked, while a result without a check stays undetermined.
    if (!l.checked) {
        // These lines end the call, which refuses.
        if (l.user_conversion || l.password_conversion || l.refused)
            v.verdict = "refused";
        if (l.user_conversion)
            set_reason(AUTH_TEXT_TOO_LONG, "the user name could not be converted: longer than 254 bytes, or a "
                                           "character outside the gateway's code page");
        else if (l.password_conversion)
            set_reason(AUTH_TEXT_TOO_LONG, "the token is longer than 254 bytes");
        else if (l.refused)
            set(VERDICT_NOT_CHECKED, l.refused->refused.reason);
        else if (l.result == OUTCOME_NONE)
            set(VERDICT_NOT_CHECKED, "the log holds no check of this logon");
        else
            set(VERDICT_UNDETERMINED, "the log holds a result but no check");
        return v;
    }
    // Tested ahead of everything about the token: a gateway without its key cannot have opened
    // one.
    if (l.key_problem) {
        set_reason(AUTH_KEY_UNUSABLE, auth_reason_text(AUTH_KEY_UNUSABLE));
        return v;
    }
    if (l.policy.min_format == TOKEN_FORMAT_3_0) {
        set_reason(AUTH_BELOW_SIGNED_VERSION, auth_reason_text(AUTH_BELOW_SIGNED_VERSION));
        return v;
    }
    if (l.policy.min_format == TOKEN_FORMAT_3_1) {
        set_reason(AUTH_BELOW_BOUND_VERSION, auth_reason_text(AUTH_BELOW_BOUND_VERSION));
        return v;
    }
    // What binds a 3.1 token is decided last, once every other check held
    // (under the previous public key too): its lines decide.
    if (l.store_unusable) {
        set_reason(AUTH_STORE_UNUSABLE, auth_reason_text(AUTH_STORE_UNUSABLE));
        return v;
    }
    if (l.replayed) {
        set_reason(AUTH_REPLAYED, auth_reason_text(AUTH_REPLAYED));
        // Carried over for fix_for, which names this time in its advice.
        v.first_used = l.first_used;
        return v;
    }
    if (l.wrong_audience) {
        set_reason(AUTH_WRONG_AUDIENCE, auth_reason_text(AUTH_WRONG_AUDIENCE));
        return v;
    }
    // A failure under the current key settles nothing when the previous key was used after it.
    // This test and the next two therefore step aside for previous_used, and such a logon goes on
    // to the rotation case below them. Dropping the condition would report a token taken during a
    // rotation as broken.
    if (l.signature_bad && !l.previous_used) {
        set_reason(AUTH_BAD_SIGNATURE, auth_reason_text(AUTH_BAD_SIGNATURE));
        return v;
    }
    // A 2.0 token whose seal does not hold says so in a line of its own.
    if (l.seal_broken && !l.previous_used) {
        set_reason(AUTH_SEAL_BROKEN, auth_reason_text(AUTH_SEAL_BROKEN));
        return v;
    }
    // The module's lines are the same for the CGI's "NULL" and a token cut
    // to no whole block; NULL is by far the most common, and its fix is in
    // the CGI's log.
    if (l.no_token && !l.previous_used) {
        set(VERDICT_NO_TOKEN, "nothing to decipher: the CGI's NULL placeholder, or a token cut short or changed");
        return v;
    }
    if (l.previous_used) {
        set_reason(AUTH_ACCEPTED, "accepted under the previous key, during a rotation");
        return v;
    }
    // These are the scratch object's own strings, which passes_filters also unescapes into. They
    // hold this logon's texts only once the unescape calls below have succeeded.
    std::string& login = s.login;
    std::string& user = s.user;
    std::string& version = s.version;
    // The stamp of the check's entry line is the one that matters, as the token's age is measured
    // when the check runs. It is placed before the condition below and not inside it, so that a
    // missing line cannot skip the call and change the order in which mktime sees the stamps.
    const stamp_time checked_at = place_stamp(s.placer, l.check_fields);
    if (!l.have_token_line || !every_value_logged(l) || !checked_at.placed || !unescape(l.login, &login) ||
        !unescape(l.user, &user) || !unescape(l.version, &version) || user.size() >= TOKEN_USER_SIZE ||
        version.size() >= TOKEN_VERSION_SIZE) {
        set(VERDICT_UNDETERMINED, "the log lacks the lines the verdict rests on");
        return v;
    }
    const std::int64_t at = checked_at.at;
    // The token starts zeroed, and both texts were found shorter than the room for them, so each
    // copy is still followed by a zero byte. unescape refuses a text with a zero byte inside, so
    // the C strings are not cut short either.
    TokenData token{};
    std::memcpy(token.version, version.data(), version.size());
    std::memcpy(token.user, user.data(), user.size());
    token.ctime = l.ctime;
    // Read as the module read it: a token whose fields begin "2.0" was
    // opened by its seal, one whose fields begin "3.0" by its signature.
    const auth_evidence evidence{token_format_named(version).value_or(TOKEN_FORMAT_1_0), false, l.parsed, &token};
    // The previous key's life plays no part in the comparisons.
    const auth_policy& policy = l.policy;
    // Keeps the low 32 bits, to match the token's 32-bit issue time: 2147483648 becomes
    // -2147483648.
    const std::int32_t now = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(at)));
    // auth_judge also gives the age. It is offered to the reader only when the token was parsed,
    // since otherwise there is no issue time to measure from.
    auth_reason reason = auth_judge(login.c_str(), evidence, now, policy, &v.age);
    v.have_age = l.parsed;
    // Compares no more than accepted against refused, because that is all the result line tells;
    // which refusal it was is auth_judge's to say. With no result logged, any reason agrees.
    const auto agrees = [&](auth_reason r) {
        return l.result == OUTCOME_NONE || (r == AUTH_ACCEPTED) == (l.result == OUTCOME_ACCEPTED);
    };
    // The module reads its clock before it writes the line: up to a second
    // earlier than the stamp says.
    if (!agrees(reason)) {
        // With an issue time of 1000 and a stamp of 1301 the age is 301, but the module may have
        // seen 1300 and an age of 300, on the other side of a limit. The subtraction is done
        // unsigned, so that it wraps at the lowest value instead of overflowing.
        std::int32_t earlier_age = 0;
        const auth_reason earlier =
            auth_judge(login.c_str(), evidence, static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - 1u),
                       policy, &earlier_age);
        // The earlier second is taken up only when it explains the result; otherwise the first
        // judgement stands for the branches below. Reason and age change together, so that the age
        // shown is the one the reason rests on.
        if (agrees(earlier)) {
            reason = earlier;
            v.age = earlier_age;
        }
    }
    if (agrees(reason)) {
        set_reason(reason, auth_reason_text(reason));
        // The reason is then reported beside the verdict word "unknown", and the warning says why.
        if (l.result == OUTCOME_NONE)
            v.warning = "the log ends before this logon's result: the verdict is the one its lines give";
    } else if (reason == AUTH_TOO_OLD || reason == AUTH_IN_FUTURE || reason == AUTH_ACCEPTED) {
        // Only the age can differ from the module's: the stamps were read
        // with another offset than the gateway's.
        if (l.result == OUTCOME_ACCEPTED)
            set_reason(AUTH_ACCEPTED, auth_reason_text(AUTH_ACCEPTED));
        else
            set(VERDICT_UNDETERMINED, "refused, although by these time stamps the token is within the maximum age");
        // Covers two cases. When the log says accepted but the age speaks against it, the module's
        // word is kept. When the log says refused but the judgement found nothing wrong, the
        // reason stays undetermined. Both point the reader to the offset.
        v.warning = "the age by these time stamps disagrees with the module's verdict: give the gateway's UTC "
                    "offset with --utc-offset";
    } else {
        set(VERDICT_UNDETERMINED, "the log's lines contradict its result");
    }
    // The age stays in `v` after a disagreement or a contradiction too, so that write_logon can
    // still show the clock difference of a parsed token.
    return v;
}
