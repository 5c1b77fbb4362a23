// POSIX built-in paths: the install directory is the build setting
// TARVOLIN_INSTALL_DIR.
#include "layout.h"
#include "platform.h"

#include <string>

#ifndef TARVOLIN_INSTALL_DIR
#error TARVOLIN_INSTALL_DIR must name the install directory, ending in "/"
#endif

const char* plat_install_dir()
{
    return TARVOLIN_INSTALL_DIR;
}

std::string plat_install_path(const std::string& install_dir, const char* relative)
{
    // layout.h's "/" separators are the system's own.
    return install_dir + relative;
}

const char* plat_module_key_path()
{
    static const std::string path = plat_install_path(TARVOLIN_INSTALL_DIR, LAYOUT_KEY_FILE);
    return path.c_str();
}
