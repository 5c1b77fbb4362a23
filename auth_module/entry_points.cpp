#include "auth_module.h"

#include "token.h"

namespace {

// Every conversion writes at most 255 bytes into a buffer of 256.
enum { CONVERTED_SIZE = 256, CONVERTED_LIMIT = 255 };

bool convert(const char16_t* wide, char (&out)[CONVERTED_SIZE])
{
    out[0] = '\0';
    return plat_wide_to_ansi(wide, out, CONVERTED_LIMIT) != 0;
}

const char16_t* lookup(const HostInterface* host, const char16_t* name)
{
    return host->lookup_parameter(host->context, name, 8);
}

}  // namespace

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtInitModule(std::uint32_t* word)
{
    if (word)
        *word = 0;
    return 0;
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtFreeContext(host_word, host_word)
{
    return 0;
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtShutdown(host_word)
{
    return 0;
}

PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtSubmit(host_word, const HostInterface* host, const char16_t* user,
                                                     const char16_t* password, host_word, host_word,
                                                     std::uint32_t* status, const std::uint32_t* skip)
{
    // Without a lookup the host parameters cannot be read: refuse.
    if (!host || !host->lookup_parameter)
        return 4;

    // The log of this call only, so that calls in several threads keep apart.
    diag_log log = diag_log_off();
    const char16_t* log_name = lookup(host, u"~kx_debuglogfilename");
    if (log_name) {
        char path[CONVERTED_SIZE];
        if (!convert(log_name, path) || !diag_log_open(&log, path))
            return 4;
    }

    const char16_t* life_text = lookup(host, u"~kx_auth_token_max_life");
    if (life_text) {
        char minutes[CONVERTED_SIZE];
        if (!convert(life_text, minutes)) {
            diag_log_close(&log);
            return 4;
        }
        set_token_max_life(static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_decimal32(minutes)) * 60u));
    }

    diag_log_line(&log, "XGDKExtSubmit", "Request received.");
    diag_log_line(&log, "XGDKExtSubmit", "Auth Token Max life set to: %d seconds.", static_cast<int>(token_max_life()));

    if (status)
        *status = 0;
    // A null word cannot say "skip": the logon is checked as usual.
    if (skip && *skip != 0) {
        diag_log_close(&log);
        return 0;
    }

    char login[CONVERTED_SIZE];
    if (!convert(user, login)) {
        diag_log_line(&log, "XGDKExtSubmit", "Had a problem converting user name to MBCS.");
        diag_log_close(&log);
        return 4;
    }
    char token[CONVERTED_SIZE];
    if (!convert(password, token)) {
        diag_log_line(&log, "XGDKExtSubmit", "Had a problem converting password to MBCS");
        diag_log_close(&log);
        return 4;
    }

    const int accepted = authentication_check(login, token, &log);
    if (accepted == 1) {
        diag_log_line(&log, "XGDKExtSubmit", "Authentication to Divizadevev registry SUCCESSFUL for: '%s'.", login);
        diag_log_close(&log);
        return 0;
    }
    diag_log_line(&log, "XGDKExtSubmit", "Authentication to Kelvandrix registry failed for %s", login);
    diag_log_close(&log);
    return 4;
}

#if defined(_WIN32)
#include <windows.h>

// The module's only work at load: no thread notifications.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
