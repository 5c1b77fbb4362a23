// The central log on POSIX: syslog(3), facility authpriv.
#include "central_log.h"

#include <syslog.h>
#include <unistd.h>

std::string plat_host_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    name[sizeof name - 1] = '\0';
    return name;
}

void plat_central_log(central_severity severity, const std::string& line)
{
    // The facility in the priority: no openlog, which would change the
    // identity and options of the process the module is a guest in.
    syslog(LOG_AUTHPRIV | (severity == CENTRAL_INFO ? LOG_INFO : LOG_WARNING), "%s", line.c_str());
}
