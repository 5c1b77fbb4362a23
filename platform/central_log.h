// The central log, for the administrators' central system: one summary line
// for each logon (gateway module) or request (CGI), beside the diagnostic
// log files, which stay as they are. Off unless switched on (the module's
// host parameter ~kx_syslog=1, the CGI's "syslog = yes" in tarvolin.conf).
//
// A line is a word ("logon", "request") and fields "name=value"
// (log/central_fields.h), for example
//   logon result=refused reason=too-old login=bob token_user=bob age=612 key=current version=2.0 host=gw1
// Where it goes: POSIX, syslog(3) with facility authpriv (the calling
// process's own identity: the module never calls openlog, which would change
// its host's); Windows, the Application event log, source "tarvolin" (the
// MSI registers it), through advapi32 loaded only when a line is written, so
// that the programs' imports stay KERNEL32 and msvcrt.
#ifndef TARVOLIN_CENTRAL_LOG_H
#define TARVOLIN_CENTRAL_LOG_H

#include <cstdint>
#include <string>

// This computer's name, for the host field (empty when the system gives none).
std::string plat_host_name();

// How a line is filed: an accepted logon or an issued token (syslog
// LOG_INFO, an information event), or a refusal (LOG_WARNING, a warning
// event).
enum central_severity { CENTRAL_INFO, CENTRAL_WARNING };

// The event ID of every line in the Windows event log: the message "%1" of
// the gateway module's message table, which the MSI names as the source's
// message file.
enum { CENTRAL_EVENT_ID = 1 };

// Sends `line` to the central log; quietly nothing when the system takes
// none (no syslog socket, no event log).
void plat_central_log(central_severity severity, const std::string& line);

#endif
