// POSIX signals and environment.
#include "platform.h"

#include <csignal>

extern char** environ;

void plat_ignore_broken_pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void plat_ignore_file_size_signal()
{
    ::signal(SIGXFSZ, SIG_IGN);
}

const char* const* plat_environment()
{
    return environ;
}
