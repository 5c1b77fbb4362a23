// What the files of tarvolin_admin's commands share: the options of a
// command line as parse_options reads them, usage errors, and the commands.
#ifndef TARVOLIN_ADMIN_COMMAND_H
#define TARVOLIN_ADMIN_COMMAND_H

#include "admin.h"

#include <optional>
#include <string>
#include <vector>

struct options {
    std::vector<std::string> positional;
    std::optional<std::string> key, user, max_life, previous_life, at, group, version, utc_offset, since;
    std::vector<std::string> accounts, readers, module_logs;
    bool json = false, json_lines = false, refused = false;
    bool pair = false;  // rotate --pair
};

// An optional sign and decimal digits.
bool whole_minutes(const std::string& m);

// "tarvolin_admin: " and `message`, and the pointer to --help, added to
// `err`; always false.
bool usage_error(std::string& err, const std::string& message);

// The options of `command` from args[2...]; false after a usage message.
// An option's value follows it, or follows "=" in the same argument. What
// the command reads as a name or a file never begins with "-" unless it
// comes after "--" (a TOKEN or USER may: there only a short word of
// lower-case letters is taken for an option).
bool parse_options(const std::string& command, const std::vector<std::string>& args, options& o, std::string& err);

// The commands, each with the options of its command line; each returns its
// exit status.
int key_info_command(const options& o, std::string& out, std::string& err);
int decode_command(const options& o, std::string& out, std::string& err);
int issue_command(const options& o, std::string& out, std::string& err);
int explain_command(const options& o, std::string& out, std::string& err, admin_flush flush);
// rotate [KEY_FILE]: a new key for the key file, the old one kept beside it
// as the previous key.
int rotate_command(const std::vector<std::string>& positional, bool json, std::string& out, std::string& err);

#endif
