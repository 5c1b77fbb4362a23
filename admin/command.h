// What the files of tarvolin_admin's commands share: the options of a
// command line as parse_options reads them, usage errors, and the commands.
#ifndef TARVOLIN_ADMIN_COMMAND_H
#define TARVOLIN_ADMIN_COMMAND_H

#include "admin.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct options {
    std::vector<std::string> positional;
    std::optional<std::string> key, user, max_life, previous_life, at, group, version, utc_offset, since, audience;
    std::vector<std::string> accounts, readers, module_logs, stores;
    bool json = false, json_lines = false, refused = false;
    bool pair = false;        // rotate --pair
    bool gateway = false;     // check --gateway
    bool token_only = false;  // issue --token-only
};

// An optional sign and decimal digits.
bool whole_minutes(const std::string& m);

// "tarvolin_admin: " and `message`, and the pointer to --help, added to
// `err`; always false.
bool usage_error(std::string& err, const std::string& message);

// The time a command works at: --at's (seconds since 1970, a signed 32-bit
// number), else now. False, with the usage error, when --at is not one.
bool option_time(const options& o, std::int32_t* now, std::string& err);

// One command of tarvolin_admin (or one of the program's own options, such
// as --version): its name, what --help says of it (its usage lines and
// what it does), what runs it (with the options of its command line; it
// returns the exit status), whether it takes --json, whether its operand (a
// TOKEN, a USER) may begin with "-", and whether it reads options at all
// (one that does not takes nothing after its name).
struct admin_command {
    const char* name;
    const char* usage;
    int (*run)(const options& o, std::string& out, std::string& err, admin_flush flush);
    bool json;
    bool dash_operand;
    bool takes_options;
};

// Every command, in the order of --help. The man page's synopsis and
// docs/admin.md name these and no others (tests/admin/test_commands.cpp).
extern const admin_command ADMIN_COMMANDS[];
extern const std::size_t ADMIN_COMMAND_COUNT;

// The command named `name`; null for none.
const admin_command* find_command(const std::string& name);

// What --help prints: each command's usage from ADMIN_COMMANDS, and what
// holds for them all.
std::string usage_text();

// The options of `command` from args[2...]; false after a usage message.
// An option's value follows it, or follows "=" in the same argument. What
// the command reads as a name or a file never begins with "-" unless it
// comes after "--" (a TOKEN or USER may: there only a short word of
// lower-case letters is taken for an option).
bool parse_options(const admin_command& command, const std::vector<std::string>& args, options& o, std::string& err);

// The commands of ADMIN_COMMANDS, each in the file of its own.
int key_info_command(const options& o, std::string& out, std::string& err, admin_flush flush);
int check_command(const options& o, std::string& out, std::string& err, admin_flush flush);
int decode_command(const options& o, std::string& out, std::string& err, admin_flush flush);
int issue_command(const options& o, std::string& out, std::string& err, admin_flush flush);
int explain_command(const options& o, std::string& out, std::string& err, admin_flush flush);
// rotate [KEY_FILE] (the key file's key) and rotate --pair [SIGN_FILE] (the
// 3.0 key pair).
int rotate_command(const options& o, std::string& out, std::string& err, admin_flush flush);
// sign-key new [SIGN_FILE].
int sign_key_command(const options& o, std::string& out, std::string& err, admin_flush flush);

#endif
