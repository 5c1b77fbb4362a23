// Text with CR LF line ends, as the Windows runtime's text mode writes it,
// and console output of a whole string: the same on every build.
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
