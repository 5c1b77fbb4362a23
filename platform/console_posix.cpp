// POSIX console output (CR LF, as the Windows runtime writes it) and input.
#include "platform.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

bool native_console = false;

}  // namespace

void plat_console_native_line_ends()
{
    native_console = true;
}

void plat_stdin_binary()
{
    // POSIX streams hold bytes as they are.
}

long plat_read_some(std::FILE* stream, char* data, std::size_t size)
{
    ssize_t n;
    do
        n = ::read(::fileno(stream), data, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool plat_text_out(std::FILE* stream, const char* text, std::size_t length)
{
    // The Windows runtime writes text streams with CR LF line ends; do the
    // same, except on a console the tool has asked to be native.
    const bool native = native_console && (stream == stdout || stream == stderr);
    const std::string out = native ? std::string(text, length) : plat_text_crlf(std::string(text, length));
    if (out.empty())
        return true;
    return std::fwrite(out.data(), 1, out.size(), stream) == out.size() && std::fflush(stream) == 0;
}
