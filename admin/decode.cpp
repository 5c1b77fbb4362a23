/*
 * Judges one token with the gateway module's own check and reports what it holds, how old it is
 * and whether it would be accepted. The options become an auth_policy, which goes with the key
 * path and the time into authentication_decide. The decision that comes back fills the rows of a
 * report, rendered once at the end. Rows about the token's contents depend on how far the check
 * got, while the verdict and its reason are given for each decision made.
 */
#include "command.h"

#include "auth_check.h"
#include "key_info.h"
#include "platform.h"
#include "report.h"
#include "sign_key.h"
#include "text_values.h"
#include "token.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The token from standard input: its first line, without the line end.
// False, after a usage message, when there is none or it is longer than any
// token can be.
bool read_token(std::string& token, std::string& err)
{
    // The loop stops only above MOST, so that a token of 4097 bytes shows as too long while one of
    // exactly 4096 passes.
    enum { MOST = 4096 };
    token.clear();
    // An int, since EOF has to stay distinct from the byte 0xFF.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n' && token.size() <= MOST)
        token += static_cast<char>(c);
    // Comes before the length test: 4096 bytes followed by CR LF are held as 4097 until the CR is
    // dropped, and are then accepted.
    if (!token.empty() && token.back() == '\r')
        token.pop_back();
    if (token.size() > MOST)
        return usage_error(err, "the token on standard input is longer than " + std::to_string(MOST) + " bytes");
    if (token.empty())
        return usage_error(err, "decode - found no token on standard input");
    return true;
}

}  // namespace

// Returns 0 for an accepted token, 1 for a refused one and 2 for a usage error, which leaves `out`
// untouched. The flush argument goes unused because the report is added to `out` in one piece.
int decode_command(const options& o, std::string& out, std::string& err, admin_flush)
{
    if (o.positional.size() != 1) {
        usage_error(err, "decode takes one TOKEN");
        return 2;
    }
    std::int32_t now = 0;
    if (!option_time(o, &now, err))
        return 2;
    std::int32_t max_life = AUTH_DEFAULT_MAX_LIFE;
    if (o.max_life) {
        if (!whole_minutes(*o.max_life)) {
            usage_error(err, "--max-life needs a whole number of minutes");
            return 2;
        }
        max_life = max_life_seconds(o.max_life->c_str());
    }
    std::string token = o.positional[0];
    // Only the operand "-" reads standard input; any other text is the token itself.
    if (token == "-" && !read_token(token, err))
        return 2;
    const std::string key_path = o.key ? *o.key : plat_module_key_path();

    std::int32_t previous_life = AUTH_PREVIOUS_KEY_LIFE;
    if (o.previous_life) {
        if (!whole_minutes(*o.previous_life)) {
            usage_error(err, "--previous-life needs a whole number of minutes");
            return 2;
        }
        // The option can shorten the time a previous key is honoured but never lengthen it:
        // AUTH_PREVIOUS_KEY_LIFE stays the upper bound.
        previous_life = std::min(previous_life, max_life_seconds(o.previous_life->c_str()));
    }
    // An unknown version name leaves this empty, whereas a missing option gives 1.0, the lowest
    // minimum.
    const std::optional<token_format> min_format = o.version ? token_format_named(*o.version) : TOKEN_FORMAT_1_0;
    if (!min_format) {
        usage_error(err, "--min-version needs " + token_version_list("or"));
        return 2;
    }
    auth_policy policy;
    policy.max_life = max_life;
    policy.previous_life = previous_life;
    policy.min_format = *min_format;
    // --audience judges as a gateway with that ~kx_auth_token_audience; no
    // replay store is ever asked: decode enters no token.
    policy.audiences = o.audience;
    const auth_settings settings{key_path.c_str(), now, policy};

    report r;
    // Whatever this finds about the key file, the decision below is still made, and a key that
    // cannot be used comes back as its reason.
    key_file_loads(key_path, r, false);
    // The module's own check, once to read what the token names and, when
    // no user is given, once more for that user.
    auth_decision d = authentication_decide(settings, o.user ? o.user->c_str() : "", token.c_str(), nullptr);
    // The user the token names: as the key parses it, else as a previous
    // key still honoured does.
    const std::string login =
        o.user ? *o.user : std::string(d.parsed || !d.previous_honoured ? d.token.user : d.previous_token.user);
    // The second decision replaces all of `d`, so the login was copied out of it first. Its reason
    // then applies to the token's own user, not to the empty login of the first call.
    if (!o.user && d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG)
        d = authentication_decide(settings, login.c_str(), token.c_str(), nullptr);

    // For these four reasons the rows on format, seal and fields are left out; the times, the
    // policy and the verdict still follow.
    const bool read = d.reason != AUTH_KEY_UNUSABLE && d.reason != AUTH_TEXT_TOO_LONG &&
                      d.reason != AUTH_BELOW_SIGNED_VERSION && d.reason != AUTH_BELOW_BOUND_VERSION;
    if (read) {
        // There is no default case: a format added later needs a case here, or its report lacks
        // the format rows.
        switch (d.format) {
        case TOKEN_FORMAT_3_0:
        case TOKEN_FORMAT_3_1:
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
            // This format has no seal row, so a wrong key shows only as text that does not parse,
            // hence the three answers.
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
    // Shows the minimum that auth_min_format works out from the whole policy, not simply the
    // --min-version text.
    r.add("min_version", "minimum version", token_facts(auth_min_format(policy)).version);
    // An audience given as empty text still gets a row, "(none)"; without the option there is no
    // row.
    if (o.audience)
        r.add("audiences", "audiences taken", o.audience->empty() ? "(none)" : *o.audience);
    r.add("login", o.user ? "logon user" : "logon user (the token's)", login);
    if (d.previous_present) {
        r.add_number("previous_rotated_at", "previous key replaced at", d.rotated_at);
        honoured_window(d.rotated_at, max_life, previous_life, r);
        // Subtracting as unsigned avoids signed overflow, and the sign of the result tells which
        // time is later. With now 1000 and a rotation at 1600 the difference wraps to 4294966696,
        // which reads as -600: ahead. This only picks the wording of a "no", since a rotation
        // ahead but within the clock allowance can still be honoured.
        const bool ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                     static_cast<std::uint32_t>(d.rotated_at)) < 0;
        r.add_bool("previous_honoured", "previous key honoured", d.previous_honoured,
                   d.previous_honoured ? "yes"
                   : ahead             ? "no (not yet: the rotation time is further ahead than the clock allowance)"
                                       : "no (the rotation is too long ago)");
    }
    if (d.reason == AUTH_ACCEPTED) {
        // The token's format decides whether a key pair or the shared key is named, and
        // previous_used which generation of it.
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
