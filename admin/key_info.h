// tarvolin_admin key-info, and the facts of a key file that decode, issue,
// rotate and check report too.
#ifndef TARVOLIN_ADMIN_KEY_INFO_H
#define TARVOLIN_ADMIN_KEY_INFO_H

#include "des.h"
#include "keyfile.h"
#include "report.h"

#include <cstdint>
#include <optional>
#include <string>

// The key check value: the first three bytes of eight zero bytes
// enciphered under the key, in hex.
std::string check_value(const des_key_schedule& schedule);

// A person's words for why a key file does not load.
const char* key_problem(key_file_status status);

// The key file's facts (with `detail`, what its first line decodes to); the
// key when it loads.
std::optional<shared_key> key_facts(const std::string& path, report& r, bool detail);

// key_facts for its report alone: the key is wiped at once.
bool key_file_loads(const std::string& path, report& r, bool detail);

// When the previous key of a rotation at `rotated_at` is honoured, for a
// gateway with the maximum token age `max_life` and the previous key's life
// `previous_life`: from a clock allowance before the rotation time until the
// life ends after it (the second named last is no longer honoured).
void honoured_window(std::int32_t rotated_at, std::int32_t max_life, std::int32_t previous_life, report& r);

#endif
