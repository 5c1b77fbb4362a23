// Windows built-in paths: layout.h's install directory and the module's
// key path.
#include "layout.h"
#include "platform.h"

#include <string>

const char* plat_install_dir()
{
    return LAYOUT_WINDOWS_INSTALL_DIR;
}

std::string plat_install_path(const std::string& install_dir, const char* relative)
{
    // layout.h's "/" separators become the system's own.
    std::string path = install_dir + relative;
    for (std::size_t i = install_dir.size(); i < path.size(); ++i)
        if (path[i] == '/')
            path[i] = '\\';
    return path;
}

const char* plat_module_key_path()
{
    return LAYOUT_WINDOWS_MODULE_KEY_PATH;
}
