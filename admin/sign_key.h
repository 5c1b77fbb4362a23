// tarvolin_admin's commands for the 3.0 token's key pair: sign-key new,
// rotate --pair, and what key-info, issue and decode say of the signing key
// file (tarvolin.sign) and the public key file (tarvolin.pub).
#ifndef TARVOLIN_ADMIN_SIGN_KEY_H
#define TARVOLIN_ADMIN_SIGN_KEY_H

#include "auth_check.h"
#include "report.h"

#include <cstdint>
#include <string>
#include <vector>

// The signing key file's default path: tarvolin.sign beside the gateway
// module's built-in key path.
std::string default_sign_key_path();

// sign-key new [SIGN_FILE]: a new pair from the operating system's random
// source, the signing key into SIGN_FILE and the public key into
// tarvolin.pub beside it, each with the key file's protection when there is
// a key file beside them (else readable by the owner only); both check
// values. Refuses to replace a signing key that loads (rotate --pair does
// that). Returns the exit status.
int sign_key_new(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err);

// rotate --pair [SIGN_FILE]: the public key beside SIGN_FILE becomes the
// previous public key (tarvolin.pub.previous, with the time of the
// rotation), a new pair takes the place of both files.
int rotate_pair(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err);

// Whether key-info's KEY_FILE names a signing key file (".sign") or a
// public key file (".pub").
bool is_sign_key_file(const std::string& path);
bool is_public_key_file(const std::string& path);

// key-info's facts of a signing or public key file (and of a public key's
// previous public key) at `now`; whether its key loads.
bool sign_key_facts(const std::string& path, std::int32_t now, report& r);

// issue USER --version 3.0: the token the CGI would issue under the signing
// key file `path` at `now`, added to `r`; whether one was issued.
bool issue_signed(const std::string& path, const std::string& user, std::int32_t now, report& r);

// decode's facts of a 3.0 token (d.format): its format, whether its
// signature verifies, and the check value of the public key beside
// `key_path` that judged it.
void signed_token_facts(const auth_decision& d, const std::string& key_path, report& r);

#endif
