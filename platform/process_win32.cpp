// Windows signals (none to ignore) and environment.
#include "platform.h"

#include <cstdlib>

void plat_ignore_broken_pipe()
{
}

void plat_ignore_file_size_signal()
{
}

const char* const* plat_environment()
{
    return _environ;
}
