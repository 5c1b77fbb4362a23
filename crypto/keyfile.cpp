#include "keyfile.h"

#include "mime64_new.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>

std::optional<std::vector<std::uint8_t>> read_key_file(const char* path)
{
    // A FIFO would block for ever and a device would read as endless bytes:
    // only a regular file is a key file.
    std::FILE* file = plat_open_regular_text(path);
    if (!file) {
        plat_text_out(stderr, std::string("3DES key file [") + path + "] does not exist.\n");
        return std::nullopt;
    }
    char line[1024];
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!got)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    int count = 0;
    // The length runs to the first zero byte, as for any C string.
    b64_decode(line, std::strlen(line), bytes, count);
    return bytes;
}

std::optional<des_key_schedule> load_shared_key(const char* path)
{
    const std::optional<std::vector<std::uint8_t>> key = read_key_file(path);
    if (!key || key->size() < 24)
        return std::nullopt;
    return des_set_keys(key->data(), 3);
}
