// Windows console output (text mode makes the CR LF) and input.
#include "platform.h"

#include <fcntl.h>
#include <io.h>

bool plat_text_out(std::FILE* stream, const char* text, std::size_t length)
{
    // Console streams stay in text mode: the runtime turns "\n" into CR LF.
    if (length == 0)
        return true;
    return std::fwrite(text, 1, length, stream) == length && std::fflush(stream) == 0;
}

void plat_console_native_line_ends()
{
    // Text mode already gives the platform's own line end, CR LF.
}

void plat_stdin_binary()
{
    _setmode(_fileno(stdin), _O_BINARY);
}

long plat_read_some(std::FILE* stream, char* data, std::size_t size)
{
    return _read(_fileno(stream), data, static_cast<unsigned>(size > 1u << 30 ? 1u << 30 : size));
}
