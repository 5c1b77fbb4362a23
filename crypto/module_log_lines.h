// The lines of the gateway module's diagnostic log, written here and
// nowhere else but for the lines of the host parameters, which their table
// holds (auth_module/host_parameters.h): the function each line names, and
// its message as a printf format. The module writes them (entry_points.cpp,
// auth_check.cpp, and GetToken in token.cpp, whose lines the token check
// writes); tarvolin_admin explain reads a log by the same texts. A line
// stands in the log as "[stamp] function(): message" (diag_log_line).
//
// A text changed here changes the log of every gateway, and what explain
// reads in it; the process tests compare the lines with a copy of their own.
#ifndef TARVOLIN_MODULE_LOG_LINES_H
#define TARVOLIN_MODULE_LOG_LINES_H

// The functions the lines name.
constexpr char MODULE_LOG_SUBMIT[] = "XGDKExtSubmit";
constexpr char MODULE_LOG_CHECK[] = "authentication_check";
constexpr char MODULE_LOG_GET_TOKEN[] = "GetToken";

// XGDKExtSubmit, for every call that gets as far as its log. The first
// line begins each call's lines; the lines of the host parameters follow it.
constexpr char MODULE_LINE_REQUEST[] = "Request received.";
constexpr char MODULE_LINE_USER_NOT_CONVERTED[] = "Had a problem converting user name to MBCS.";
constexpr char MODULE_LINE_PASSWORD_NOT_CONVERTED[] = "Had a problem converting password to MBCS";
constexpr char MODULE_LINE_ACCEPTED[] = "Authentication to Divizadevev registry SUCCESSFUL for: '%s'.";
constexpr char MODULE_LINE_REFUSED[] = "Authentication to Kelvandrix registry failed for %s";

// The token check: its entry, the key, and what the token deciphered (or
// opened) to, shown as text up to its first zero byte.
constexpr char MODULE_LINE_CHECK_ENTRY[] = "login=[%s]";
constexpr char MODULE_LINE_NO_KEY[] = "Problem with 3DES key.";
constexpr char MODULE_LINE_TOKEN_SHOWN[] = "tokenlen=[%d] token=[%s]";
// What the token line shows for a token that gave no bytes at all.
constexpr char MODULE_TOKEN_NONE_SHOWN[] = "(null)";

// GetToken: the token's fields, or that there were none.
constexpr char MODULE_LINE_TOKEN_DATA[] = "the token data is version=%s user=%s ctime=%d";
constexpr char MODULE_LINE_NOT_PARSED[] = "Token data could not be parsed.";

// Key rotation and the minimum token version.
constexpr char MODULE_LINE_PREVIOUS_KEY[] = "Token accepted under the previous key, replaced at %d.";
constexpr char MODULE_LINE_VERSION_1_0_REFUSED[] = "Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.";

// A 2.0 token whose seal does not hold.
constexpr char MODULE_LINE_BROKEN_SEAL[] = "Token 2.0 seal does not hold under the current key.";

// The signed token (3.0).
constexpr char MODULE_LINE_NO_PUBLIC_KEY[] = "Problem with public key [%s]: %s.";
constexpr char MODULE_LINE_BAD_SIGNATURE[] = "Token signature does not verify under the public key.";
constexpr char MODULE_LINE_PREVIOUS_PUBLIC_KEY[] = "Token accepted under the previous public key, replaced at %d.";
constexpr char MODULE_LINE_BELOW_3_0_REFUSED[] = "Token version %s refused: ~kx_auth_token_min_version is 3.0.";

// The bound token (3.1): its audience and nonce (hex), once it opened; a
// gateway that takes 3.1 alone, and why (the host parameter that says so);
// an audience not in ~kx_auth_token_audience; and the replay store of
// ~kx_auth_token_single_use: a token it holds already (and since when), or
// a store that cannot be used, named with what is wrong.
constexpr char MODULE_LINE_TOKEN_BINDING[] = "the token is for audience=[%s] nonce=%s";
constexpr char MODULE_LINE_BELOW_3_1_REFUSED[] = "Token version %s refused: %s; only 3.1 is taken.";
constexpr char MODULE_LINE_WRONG_AUDIENCE[] = "Token audience [%s] is not in ~kx_auth_token_audience.";
constexpr char MODULE_LINE_REPLAYED[] = "Token already used at %d: a replay, refused.";
constexpr char MODULE_LINE_STORE_UNUSABLE[] = "Replay store [%s] %s; logon refused.";

#endif
