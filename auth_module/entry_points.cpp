#include "auth_module.h"

#include "auth_check.h"
#include "central_fields.h"
#include "central_log.h"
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

const char16_t* lookup(const HostInterface* host, const char16_t* name)
{
    return host->lookup_parameter(host->context, name, 8);
}

// The host parameter `name` as text into `out`, and whether it is set:
// false when it is set but does not convert, or needs the default character.
bool text_parameter(const HostInterface* host, const char16_t* name, char (&out)[CONVERTED_SIZE], bool* set)
{
    const char16_t* wide = lookup(host, name);
    *set = wide != nullptr;
    bool defaulted = false;
    return !wide || (convert(wide, out, &defaulted) && !defaulted);
}

// What the central log's line of one logon says (~kx_syslog=1), filled in
// as the call goes on.
struct logon_summary {
    bool on;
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

// One logon, with `log` set up here for this call only, so that calls in
// several threads keep apart. The caller closes it, which writes its lines.
std::int32_t submit_logon(const HostInterface* host, const char16_t* user, const char16_t* password,
                          std::uint32_t* status, const std::uint32_t* skip, diag_log* log, logon_summary* summary)
{
    // Without a lookup the host parameters cannot be read: refuse.
    if (!host || !host->lookup_parameter)
        return ENTRY_REFUSED;

    // The central log: on for "1" alone.
    const char16_t* central_text = lookup(host, u"~kx_syslog");
    if (central_text) {
        char central[CONVERTED_SIZE];
        summary->on = convert(central_text, central) && std::strcmp(central, "1") == 0;
    }

    const char16_t* log_name = lookup(host, u"~kx_debuglogfilename");
    if (log_name) {
        char path[CONVERTED_SIZE];
        if (!convert(log_name, path) || !diag_log_open(log, path))
            return ENTRY_REFUSED;
    }

    // Read once: the age logged is the age applied, whatever other calls set
    // meanwhile.
    std::int32_t max_life = token_max_life();
    const char16_t* life_text = lookup(host, u"~kx_auth_token_max_life");
    if (life_text) {
        char minutes[CONVERTED_SIZE];
        if (!convert(life_text, minutes))
            return ENTRY_REFUSED;
        max_life = max_life_seconds(minutes);
        set_token_max_life(max_life);
    }

    // How long a previous key is honoured after a rotation: shorter than
    // the built-in hour when the host says so. Looked up only when set, so
    // that without it nothing of the call changes.
    std::int32_t previous_life = AUTH_PREVIOUS_KEY_LIFE;
    const char16_t* previous_text = lookup(host, u"~kx_previous_key_life");
    if (previous_text) {
        char minutes[CONVERTED_SIZE];
        if (!convert(previous_text, minutes))
            return ENTRY_REFUSED;
        const std::int32_t seconds = max_life_seconds(minutes);
        if (seconds < previous_life)
            previous_life = seconds;
    }

    // Which token formats are taken: all without the parameter; "2.0"
    // refuses the 1.0 tokens, whose blocks can be spliced; "3.0" refuses
    // both formats that the gateway's own key can make; "3.1" every format
    // that names no audience and carries no nonce.
    std::optional<token_format> min_format = TOKEN_FORMAT_1_0;
    char min_version[CONVERTED_SIZE] = "";
    const char16_t* min_version_text = lookup(host, u"~kx_auth_token_min_version");
    if (min_version_text) {
        if (!convert(min_version_text, min_version))
            return ENTRY_REFUSED;
        min_format = token_format_named(min_version);
    }

    // What binds a 3.1 token: the audience list and the replay store, each
    // off until the host sets it, so that without them nothing of the call
    // changes. A value that does not convert, or needs the default
    // character, refuses the logon, as the other parameters do.
    auth_binding binding{false, {}, false, std::string()};
    char audiences[CONVERTED_SIZE], store[CONVERTED_SIZE];
    if (!text_parameter(host, u"~kx_auth_token_audience", audiences, &binding.audience_set) ||
        !text_parameter(host, u"~kx_auth_token_single_use", store, &binding.single_use))
        return ENTRY_REFUSED;
    if (binding.audience_set)
        binding.audiences = audience_list(audiences);
    if (binding.single_use)
        binding.replay_store = store;

    diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_REQUEST);
    diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_MAX_LIFE, static_cast<int>(max_life));
    // A value that is neither refuses every logon rather than guess.
    if (!min_format) {
        diag_log_line(log, MODULE_LOG_SUBMIT, MODULE_LINE_MIN_VERSION_UNKNOWN, log_value(min_version).c_str());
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

    auth_policy policy{max_life, previous_life, *min_format};
    if (binding.audience_set || binding.single_use)
        policy.binding = &binding;
    const int accepted = authentication_check(policy, login, token, log, summary->on ? &summary->decision : nullptr);
    if (summary->on) {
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
        if (summary.on)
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
