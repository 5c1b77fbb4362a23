// The token check behind a logon, under what the host's parameters set
// (auth_policy, host_parameters.h): in the gateway module, and in
// tarvolin_admin, which explains its verdicts.
#ifndef TARVOLIN_AUTH_CHECK_H
#define TARVOLIN_AUTH_CHECK_H

#include "diag_log.h"
#include "host_parameters.h"
#include "token.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The outcome of one token check: accepted, or the reason for a refusal.
// The checks run in the order length, key, user, version, minimum version,
// age, and for a 3.1 token then audience and replay store; the first that
// fails decides; a token that did not decipher (or open) or parse is "not a
// token" (or its seal or signature is broken) whatever its noise names.
enum auth_reason {
    AUTH_ACCEPTED = 0,
    AUTH_TEXT_TOO_LONG,  // the login or the token is longer than the module converts (TOKEN_TEXT_MAX bytes)
    AUTH_KEY_UNUSABLE,   // the key file is missing or gives no key
    AUTH_NOT_A_TOKEN,    // the password does not decipher to a token (wrong key, not a token)
    AUTH_OTHER_USER,     // the token names another user
    AUTH_WRONG_VERSION,  // its version is not its format's: "1.0" enciphered, "2.0" sealed, "3.0" signed
    AUTH_TOO_OLD,        // issued the maximum age or more before now
    AUTH_IN_FUTURE,      // issued the maximum age or more after now
    AUTH_SEAL_BROKEN,    // a sealed token whose seal does not hold: changed, cut short, or made under another key
    AUTH_BELOW_MIN_VERSION,  // a 1.0 token where the gateway takes only 2.0 (~kx_auth_token_min_version)
    AUTH_BAD_SIGNATURE,      // a 3.0 token whose signature does not verify under the public key
    AUTH_BELOW_SIGNED_VERSION,  // a 1.0 or 2.0 token where the gateway takes only 3.0
    AUTH_BELOW_BOUND_VERSION,   // a token of another format where the gateway takes only 3.1
    AUTH_WRONG_AUDIENCE,        // a 3.1 token for an audience not in ~kx_auth_token_audience
    AUTH_REPLAYED,              // a 3.1 token that the replay store holds already: it was used before
    AUTH_STORE_UNUSABLE,        // the replay store cannot be used: every 3.1 token is refused (fail closed)
};

// A person's words for `reason` ("older than the maximum age"), and a short
// fixed name for scripts ("too-old").
const char* auth_reason_text(auth_reason reason);
const char* auth_reason_name(auth_reason reason);

// The codes of a logon's outcome beyond the reasons' names, in the one
// vocabulary of the module's central log line (entry_points.cpp) and
// tarvolin_admin explain.
extern const char AUTH_CODE_NO_TOKEN[];      // "no-token": nothing to decipher, mostly the CGI's NULL placeholder
extern const char AUTH_CODE_NOT_CHECKED[];   // "not-checked": the module ran no check for this logon
extern const char AUTH_CODE_UNDETERMINED[];  // "undetermined": explain cannot tell from the log's lines

// The oldest format that `policy` takes: its min_format, or 3.1 where it
// sets an audience list or a replay store.
token_format auth_min_format(const auth_policy& policy);

// The audience list of ~kx_auth_token_audience: its comma-separated junction
// paths, white space around each dropped, empty ones left out.
std::vector<std::string> audience_list(const std::string& text);

// For how long the replay store keeps a token of a check under `max_life`:
// as long as it could be accepted, max_life seconds either side of its
// issue time, and as much again for a clock that runs ahead of another
// that shares the store (previous_key_allowance's reasoning); never below 0.
std::int32_t replay_keep(std::int32_t max_life);

// What a check is given besides the logon.
struct auth_settings {
    const char* key_path;  // the key file; its previous key lies beside it
    std::int32_t now;      // the time of the check
    auth_policy policy;
};

// What one check found.
struct auth_decision {
    auth_reason reason;
    token_format format;  // the format the password was read and checked in (token_view)
    bool deciphered;      // 1.0: the password deciphered to whole blocks; 2.0, 3.0: the seal holds or the
                          // signature verifies, and M is well formed
    bool parsed;          // ... and the token's fields parsed to a time: it is a token
    std::size_t length;   // the number of deciphered bytes (2.0, 3.0: of M)
    TokenData token;      // the parsed token (all zero when it did not parse)
    std::int32_t age;     // now - the token's issue time, in wrapping 32-bit seconds
    // The previous key: looked at only when the key refused the token.
    bool previous_present;   // a previous key file gives a key and a rotation time
    bool previous_honoured;  // ... and the rotation is recent enough
    bool previous_used;      // the token was accepted under it
    std::int32_t rotated_at;
    TokenData previous_token;  // the token as the previous key parses it, when it was tried
    // 3.1, once its signature verified and M is well formed: what binds it.
    bool bound;
    std::string audience;
    std::array<std::uint8_t, TOKEN_NONCE_SIZE> nonce;
    std::vector<std::uint8_t> message;  // M, which the replay store knows it by
    // The replay store, when the check asked it: when it first took the
    // token (AUTH_REPLAYED), or what is wrong with it (AUTH_STORE_UNUSABLE).
    std::int32_t first_used;
    std::string store_problem;
};

// What the verdict on a token rests on once it has been read: the format it
// was read in (and whether its seal or signature broke), whether it
// deciphered (opened) and parsed to a time, and the parsed fields.
struct auth_evidence {
    token_format format;
    bool seal_broken;  // 2.0: the seal, 3.0: the signature does not hold
    bool parsed;
    const TokenData* token;
};

// The comparisons of a check, in their order (user, version, minimum
// version, age; the first that fails decides), for `login` at `now` under
// `policy` (its maximum age and minimum format; the previous key's life
// plays no part): the reason, and in `age` (when not null) now minus the
// token's issue time in wrapping 32-bit seconds. The window is open at both
// ends: -max_life < age < max_life.
auth_reason auth_judge(const char* login, const auth_evidence& evidence, std::int32_t now, const auth_policy& policy,
                       std::int32_t* age);

// The one decision behind every logon: the token `password` for `login`,
// its text decoded once (token_view_of), under the key file of `settings`,
// or, for a 3.0 or 3.1 token (its text exactly as issued), under the public
// key file beside it (LAYOUT_PUBLIC_KEY_FILE) and its previous public key.
// A signed token where nothing is at the public key's path is read as
// before, as a 1.0 token, unless the gateway takes only signed tokens; then
// any token of a format older than the oldest taken (auth_min_format) is
// refused at once, with no key file read. When the key refuses the token, a
// previous key honoured now (previous_key_honoured) may accept it instead;
// without a previous key file nothing of the check changes. Without a key
// that loads, the previous key is never looked at. A 3.1 token accepted so
// far is then held against the policy's audience list, and last entered in
// its replay store (replay_store_enter), which refuses it when it holds it
// already or cannot be used. Writes the check's lines to `log` when on
// (never the password), and one more line when the previous key accepted;
// a missing key file is reported on standard error (key_file_note_missing).
auth_decision authentication_decide(const auth_settings& settings, const char* login, const char* password,
                                    diag_log* log);

// The code of what a check decided, as tarvolin_admin explain names it
// from the lines the check wrote: AUTH_CODE_NO_TOKEN for a password that
// deciphered (or opened) to nothing under the key and that the previous key
// did not accept either (the module's lines are then the same for the CGI's
// "NULL", a token cut short and a broken seal), else the reason's name.
const char* auth_decision_code(const auth_decision& decision);

// How many seconds before its rotation time a previous key is already
// honoured: an allowance for a rotating host whose clock runs ahead, as
// large as the maximum token age (the most by which the hosts' clocks may
// differ at all) but never more than the life itself, and never below 0.
std::int32_t previous_key_allowance(std::int32_t max_life, std::int32_t previous_life);

// Whether the previous key of a rotation at `rotated_at` is honoured at
// `now`: from previous_key_allowance seconds before the rotation time
// until, not including, `previous_life` seconds after it, in wrapping
// 32-bit seconds. A rotation time further ahead is not honoured yet, so a
// fast clock cannot stretch the window.
bool previous_key_honoured(std::int32_t rotated_at, std::int32_t now, std::int32_t max_life,
                           std::int32_t previous_life);

// Decides one logon at the time of the call: 1 when the token `password`
// deciphers (1.0), opens under its seal (2.0) or verifies under its
// signature (3.0, 3.1), under the key file at the module's built-in path or the
// public key beside it (or a previous key, as authentication_decide says),
// to its own version, exactly `login`, and an issue time less than
// `policy.max_life` seconds away from now, in a format no older than
// auth_min_format(policy), and for a 3.1 token an audience the policy lists
// and a first use by its replay store, where it sets them. Otherwise 0. Writes its lines to `log` when on; never
// writes the password. The whole decision is copied to `decided` when it is
// not null.
int authentication_check(const auth_policy& policy, const char* login, const char* password, diag_log* log,
                         auth_decision* decided = nullptr);

#endif
