// Parts of the platform layer that are the same on every build.
#include "platform.h"

std::string plat_text_crlf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool plat_text_out(std::FILE* stream, const std::string& text)
{
    return plat_text_out(stream, text.data(), text.size());
}

std::string plat_install_path(const std::string& install_dir, const char* relative)
{
    std::string path = install_dir + relative;
#if defined(_WIN32)
    for (std::size_t i = install_dir.size(); i < path.size(); ++i)
        if (path[i] == '/')
            path[i] = '\\';
#endif
    return path;
}

bool plat_path_missing(const char* path)
{
    return plat_path_lookup(path) == PLAT_PATH_MISSING;
}
