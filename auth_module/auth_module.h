// The gateway authentication module's contract with its host: the four
// entry points that the ITS host calls, and what the host passes them. The
// token check behind a logon is auth_check.h's.
#ifndef TARVOLIN_AUTH_MODULE_H
#define TARVOLIN_AUTH_MODULE_H

#include "platform.h"

#include <cstdint>

// Each argument of an entry point is one machine word (32 bits on Windows).
typedef std::uintptr_t host_word;

// The host's parameter lookup: (context, zero-terminated UTF-16 name, 8) ->
// the zero-terminated UTF-16 value, which stays the host's, or null when the
// parameter is not set. The caller removes the arguments.
typedef const char16_t*(PLAT_CDECL* host_lookup_fn)(host_word context, const char16_t* name, host_word eight);

// What the host passes to XGDKExtSubmit. Its layout is the host's; only
// these first two fields are used.
struct HostInterface {
    host_word context;                 // handed back as the lookup's first argument
    host_lookup_fn lookup_parameter;
};

// What an entry point returns: ENTRY_OK, for XGDKExtSubmit the logon
// accepted, or ENTRY_REFUSED, the logon refused or the call not carried out.
enum : std::int32_t { ENTRY_OK = 0, ENTRY_REFUSED = 4 };

// Entry points. XGDKExtSubmit returns ENTRY_OK or ENTRY_REFUSED; the others
// return ENTRY_OK. No exception ever leaves one: the host is not C++, so
// anything thrown inside refuses (ENTRY_REFUSED).
PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtInitModule(std::uint32_t* word);
PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtSubmit(host_word unused1, const HostInterface* host,
                                                     const char16_t* user, const char16_t* password,
                                                     host_word unused5, host_word unused6, std::uint32_t* status,
                                                     const std::uint32_t* skip);
PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtFreeContext(host_word unused1, host_word unused2);
PLAT_EXPORT std::int32_t PLAT_STDCALL XGDKExtShutdown(host_word unused);

#endif
