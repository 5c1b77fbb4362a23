#include "auth_module.h"

#include "auth_check.h"
#include "central_fields.h"
#include "central_log.h"
#include "host_parameters.h"
#include "module_log_lines.h"
#include "token.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

// Every conversion writes at most 255 bytes into a buffer of 256.
enum { CONVERTED_SIZE = 256, CONVERTED_LIMIT = 255 };
static_assert(CONVERTED_LIMIT - 1 == TOKEN_TEXT_MAX, "the issuer's token limit is the conversion limit");

bool convert(const char16_t* wide, char (&out)[CONVERTED_SIZE], bool* used_default = nullptr)
{
    out[0] = '\0';
    return plat_wide_to_ansi(wide, out, CONVERTED_LIMIT, used_default) != 0;
}

const char16_t* lookup(const HostInterface* host, const host_parameter& row)
{
    char16_t name[HOST_NAME_SIZE];
    host_parameter_wide_name(row, name);
    return host->lookup_parameter(host->context, name, 8);
}

// What the host's parameters set for one logon, and what the central log's
// line of the logon says (~kx_syslog=1: policy.central_log), filled in as
// the call goes on.
struct logon_summary {
    auth_policy policy;
    bool skipped;         // the host asked for no check
    const char* reason;   // the outcome's code; null while none is known
    bool have_login;
    std::string login;
    bool checked;         // the token was checked: `decision` holds what was found
    auth_decision decision;
};

// The line, once the call's result is known: "logon result=... reason=...
// login=..." and, for a token that parsed, its user, age, key and version.
void write_summary(const logon_summary& s, std::int32_t result)
{
    std::string line = "logon";
    central_field(line, "result", s.skipped ? "skipped" : result == ENTRY_OK ? "accepted" : "refused");
    central_field(line, "reason", s.reason ? s.reason : AUTH_CODE_NOT_CHECKED);
    if (s.have_login)
        central_field(line, "login", s.login);
    if (s.checked && s.decision.parsed) {
        const auth_decision& d = s.decision;
        central_field(line, "token_user", d.token.user);
        central_field(line, "age", static_cast<std::int64_t>(d.age));
        central_field(line, "key", d.previous_used ? "previous" : "current");
        central_field(line, "version", d.token.version);
    }
    central_field(line, "host", plat_host_name());
    plat_central_log(result == ENTRY_OK ? CENTRAL_INFO : CENTRAL_WARNING, line);
}

// What reading the host's parameters found besides their values: which
// ones the host set, and the first value that a reading refused.
struct parameters_read {
    bool set[HOST_PARAMETER_COUNT];
    const host_parameter* refused;
    char refused_value[CONVERTED_SIZE];
};

// The host's parameters, each as its row says, in the table's order, into
// `policy` as each is read: false, refusing the logon, at the first whose
// value does not convert (a switch's is off) or whose log does not open,
// before the rest are looked up. A kept number is read from where it is
// kept, then looked up; so the value logged is the value applied, whatever
// other calls set meanwhile.
bool read_parameters(const HostInterface* host, auth_policy* policy, diag_log* log, parameters_read* found)
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        const host_member& m = row.member;
        if (row.kept)
            policy->*m.number = row.kept->load(std::memory_order_relaxed);
        const char16_t* wide = lookup(host, row);
        if (!wide)
            continue;
        found->set[i] = true;
        char text[CONVERTED_SIZE];
        const bool converted = convert(wide, text);
        if (!converted && row.reading != HOST_SWITCH)
            return false;
        switch (row.reading) {
        case HOST_SWITCH:
            policy->*m.flag = converted && std::strcmp(text, "1") == 0;
            break;
        case HOST_LOG_FILE:
            if (!diag_log_open(log, text))
                return false;
            policy->*m.text = text;
            break;
        case HOST_TEXT:
            policy->*m.text = text;
            break;
        case HOST_MINUTES:
            policy->*m.number = max_life_seconds(text);
            break;
        case HOST_MINUTES_AT_MOST: {
            const std::int32_t seconds = max_life_seconds(text);
            if (seconds < policy->*m.number)
                policy->*m.number = seconds;
            break;
        }
        case HOST_NUMBER:
            policy->*m.number = host_number(text);
            break;
        case HOST_TOKEN_FORMAT: {
            const std::optional<token_format> format = token_format_named(text);
            if (format) {
                policy->*m.format = *format;
            } else if (!found->refused) {
                found->refused = &row;
                std::memcpy(found->refused_value, text, sizeof text);
            }
            break;
        }
        }
        if (row.kept)
            row.kept->store(policy->*m.number, std::memory_order_relaxed);
    }
    return true;
}

// The lines of the parameters whose rows say so, with their values.
void log_parameters(diag_log* log, const auth_policy& policy, const parameters_read& found)
{
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        const host_member& m = row.member;
        switch (row.shown.when) {
        case HOST_NOT_LOGGED: continue;
        case HOST_LOGGED_ALWAYS: break;
        case HOST_LOGGED_WHEN_SET:
            if (!found.set[i])
                continue;
            break;
        }
        switch (host_reading_type(row.reading)) {
        case HOST_TYPE_FLAG:
            diag_log_line(log, MODULE_LOG_SUBMIT, row.shown.line, policy.*m.flag ? 1 : 0);
            break;
        case HOST_TYPE_TEXT:
            diag_log_line(log, MODULE_LOG_SUBMIT, row.shown.line, log_value((policy.*m.text).value_or("")).c_str());
            break;
        case HOST_TYPE_NUMBER:
            diag_log_line(log, MODULE_LOG_SUBMIT, row.shown.line, static_cast<int>(policy.*m.number));
            break;
        case HOST_TYPE_FORMAT:
            diag_log_line(log, MODULE_LOG_SUBMIT, row.shown.line, token_facts(policy.*m.format).version);
            break;
        }
    }
}

// One logon, with `log` set up here for this call only, so that calls in
// several threads keep apart. The caller closes it, which writes its lines.
std::int32_t submit_logon(const HostInterface* host, const char16_t* user, const char16_t* password,
                          std::uint32_t* status, const std::uint32_t* skip, diag_log* log, logon_summary* summary)
{
    // Without a lookup the host parameters cannot be read: refuse.
    if (!host || !host->lookup_parameter)
        return ENTRY_REFUSED;
    parameters_read found{};
    if (!read_parameters(host, &summary->policy, log, &found))
        return ENTRY_REFUSED;

    diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_REQUEST);
    log_parameters(log, summary->policy, found);
    // A value that the module does not take refuses every logon rather
    // than guess.
    if (found.refused) {
        diag_log_line(log, MODULE_LOG_SUBMIT, found.refused->refused.line, log_value(found.refused_value).c_str());
        return ENTRY_REFUSED;
    }

    if (status)
        *status = 0;
    // A null word cannot say "skip": the logon is checked as usual.
    if (skip && *skip != 0) {
        summary->skipped = true;
        return ENTRY_OK;
    }

    // A name that needed the default character is not the name that was
    // posted: "?" could stand for any of them.
    char login[CONVERTED_SIZE];
    bool defaulted = false;
    if (!convert(user, login, &defaulted) || defaulted) {
        diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_USER_NOT_CONVERTED);
        summary->reason = auth_reason_name(AUTH_TEXT_TOO_LONG);
        return ENTRY_REFUSED;
    }
    summary->have_login = true;
    summary->login = login;
    char token[CONVERTED_SIZE];
    if (!convert(password, token)) {
        diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_PASSWORD_NOT_CONVERTED);
        summary->reason = auth_reason_name(AUTH_TEXT_TOO_LONG);
        return ENTRY_REFUSED;
    }

    const bool central = summary->policy.central_log;
    const int accepted =
        authentication_check(summary->policy, login, token, log, central ? &summary->decision : nullptr);
    if (central) {
        summary->checked = true;
        summary->reason = auth_decision_code(summary->decision);
    }
    if (accepted == 1) {
        diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_ACCEPTED, log_value(login).c_str());
        return ENTRY_OK;
    }
    diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_REFUSED, log_value(login).c_str());
    return ENTRY_REFUSED;
}

}  // namespace

// The host is not C++: nothing may be thrown across these four.

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtInitModule(std::uint32_t* word)
{
    try {
        if (word)
            *word = 0;
        return ENTRY_OK;
    } catch (...) {
        return ENTRY_REFUSED;
    }
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtFreeContext(host_word, host_word)
{
    try {
        return ENTRY_OK;
    } catch (...) {
        return ENTRY_REFUSED;
    }
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtShutdown(host_word)
{
    try {
        return ENTRY_OK;
    } catch (...) {
        return ENTRY_REFUSED;
    }
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtSubmit(host_word, const HostInterface* host, const char16_t* user,
                                                     const char16_t* password, host_word, host_word,
                                                     std::uint32_t* status, const std::uint32_t* skip)
{
    diag_log log = diag_log_off();
    std::int32_t result = ENTRY_REFUSED;
    logon_summary summary{};
    try {
        result = submit_logon(host, user, password, status, skip, &log, &summary);
    } catch (...) {
        result = ENTRY_REFUSED;
    }
    // However the logon ended, its log is closed here and only here.
    diag_log_close(&log);
    try {
        if (summary.policy.central_log)
            write_summary(summary, result);
    } catch (...) {
    }
    return result;
}

#if defined(_WIN32)
#include <windows.h>

// The module's only work at load: no thread notifications. The loader calls
// it by its C name.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID);
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
