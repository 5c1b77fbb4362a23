// Readers that log on while a key file and its previous file rotate through
// three keys: the harness of the cache tests (seal states, public key
// tables), which check that whatever a cache holds, every logon's verdict is
// the one the files on disk give for the whole of the call.
#ifndef TARVOLIN_TEST_ROTATION_READERS_H
#define TARVOLIN_TEST_ROTATION_READERS_H

#include "auth_check.h"

#include <string>
#include <vector>

enum { ROTATION_KEYS = 3 };

// What the cache tests check under: every format, tokens of up to an hour,
// the previous key honoured for the built-in hour.
auth_policy rotation_policy();

// A token under one of the keys, and the verdicts on it when the file holds
// that key, when the previous file does, and when neither does.
struct rotation_token {
    std::string text;
    auth_reason as_current, as_previous, refused;
};

// In the settled state s the file at `current_path` holds key s % 3 as
// `current_text` writes it, and the file at `previous_path` key (s + 2) % 3
// as `previous_text` writes it; a token under the key left over is refused.
// Each reader logs on with tokens under each key in turn, mostly the first
// of a key's tokens and one time in eight the second (when there is one).
struct rotation_setup {
    std::string current_path, previous_path;
    std::string current_text[ROTATION_KEYS], previous_text[ROTATION_KEYS];
    std::vector<rotation_token> tokens[ROTATION_KEYS];
    auth_settings settings;
};

// Runs eight readers through 24 rotations and checks (gtest) every verdict
// in a settled state, and that each state saw logons.
void expect_verdicts_follow_rotation(const rotation_setup& setup);

// Writes `text` as the whole file at `path`, trying again while a reader
// holds it open where the system lets no writer in meanwhile.
void replace_text(const std::string& path, const std::string& text);

#endif
