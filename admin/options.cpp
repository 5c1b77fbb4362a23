#include "command.h"

#include "platform.h"
#include "text_values.h"

#include <cstring>

// An optional sign and decimal digits.
bool whole_minutes(const std::string& m)
{
    const std::size_t digits = m.find_first_of("0123456789");
    return !m.empty() && digits <= 1 && (digits == 0 || m[0] == '-' || m[0] == '+') &&
           m.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool usage_error(std::string& err, const std::string& message)
{
    err += "tarvolin_admin: " + message + "\nTry tarvolin_admin --help.\n";
    return false;
}

bool option_time(const options& o, std::int32_t* now, std::string& err)
{
    *now = plat_time_now();
    if (o.at && !parse_int32(*o.at, now))
        return usage_error(err, "--at needs a time in seconds since 1970 (a signed 32-bit number)");
    return true;
}

namespace {

// A token may begin with "-" or "--" (both are in its alphabet): only a
// short word of lower-case letters after the dashes is taken for an option.
bool looks_like_option(const std::string& a)
{
    if (a.size() < 2 || a[0] != '-' || a.size() > 24)
        return false;
    for (std::size_t i = 1; i < a.size(); ++i)
        if (!(a[i] == '-' || (a[i] >= 'a' && a[i] <= 'z')))
            return false;
    return true;
}

// The options each command takes, and where each one's value goes (none:
// a switch).
struct option_use {
    const char* name;
    const char* commands;  // " command command ", or null: the commands that take --json
    std::optional<std::string> options::*value;
    std::vector<std::string> options::*values;  // for an option that may be given again
    bool options::*flag;
};

const option_use OPTION_USES[] = {
    // Each command whose row of ADMIN_COMMANDS says so.
    {"--json", nullptr, nullptr, nullptr, &options::json},
    {"--pair", " rotate ", nullptr, nullptr, &options::pair},
    {"--gateway", " check ", nullptr, nullptr, &options::gateway},
    {"--token-only", " issue ", nullptr, nullptr, &options::token_only},
    {"--json-lines", " explain ", nullptr, nullptr, &options::json_lines},
    {"--refused", " explain ", nullptr, nullptr, &options::refused},
    {"--key", " decode issue ", &options::key, nullptr, nullptr},
    {"--user", " decode explain ", &options::user, nullptr, nullptr},
    {"--max-life", " decode ", &options::max_life, nullptr, nullptr},
    {"--previous-life", " decode ", &options::previous_life, nullptr, nullptr},
    {"--min-version", " decode ", &options::version, nullptr, nullptr},
    {"--version", " issue ", &options::version, nullptr, nullptr},
    {"--at", " decode issue ", &options::at, nullptr, nullptr},
    {"--utc-offset", " explain ", &options::utc_offset, nullptr, nullptr},
    {"--since", " explain ", &options::since, nullptr, nullptr},
    {"--group", " key-info ", &options::group, nullptr, nullptr},
    {"--account", " key-info ", nullptr, &options::accounts, nullptr},
    {"--reader", " key-info check ", nullptr, &options::readers, nullptr},
    {"--module-log", " check ", nullptr, &options::module_logs, nullptr},
    {"--audience", " decode issue ", &options::audience, nullptr, nullptr},
    {"--store", " check ", nullptr, &options::stores, nullptr},
};

}  // namespace

// The options of `command` from args[2...]; false after a usage message.
// An option's value follows it, or follows "=" in the same argument. What
// the command reads as a name or a file never begins with "-" unless it
// comes after "--" (a TOKEN or USER may: there only a short word of
// lower-case letters is taken for an option).
bool parse_options(const admin_command& c, const std::vector<std::string>& args, options& o, std::string& err)
{
    const std::string command = c.name;
    const bool text_operand = c.dash_operand;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            o.positional.insert(o.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        const std::size_t eq = a.compare(0, 2, "--") == 0 ? a.find('=') : std::string::npos;
        const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
        const bool option = text_operand ? looks_like_option(name) : a.size() > 1 && a[0] == '-';
        if (!option) {
            o.positional.push_back(a);
            continue;
        }
        const option_use* use = nullptr;
        for (const option_use& u : OPTION_USES)
            if (name == u.name && (u.commands ? std::strstr(u.commands, (" " + command + " ").c_str()) != nullptr
                                              : c.json))
                use = &u;
        if (!use)
            return usage_error(err, "unknown option " + name + " for " + command);
        if (use->flag) {
            if (eq != std::string::npos)
                return usage_error(err, name + " takes no value");
            o.*(use->flag) = true;
            continue;
        }
        std::string value;
        if (eq != std::string::npos)
            value = a.substr(eq + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return usage_error(err, name + " needs a value");
        if (use->value)
            o.*(use->value) = value;
        else
            (o.*(use->values)).push_back(value);
    }
    if (o.json && o.json_lines)
        return usage_error(err, "--json and --json-lines: give one");
    return true;
}
