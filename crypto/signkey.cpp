#include "signkey.h"

#include "ct_probe.h"
#include "keyfile.h"
#include "layout.h"
#include "mime64_new.h"
#include "platform.h"
#include "sha256.h"
#include "wipe.h"

#include <cstdio>
#include <cstring>

bool sign_file_line_key(const char* line, long got, std::uint8_t* key, sign_file_status* status)
{
    if (got < 0) {
        *status = got == PLAT_NOT_REGULAR ? SIGN_FILE_NOT_REGULAR : SIGN_FILE_CANNOT_OPEN;
        return false;
    }
    if (got == 0) {
        *status = SIGN_FILE_EMPTY;
        return false;
    }
    std::size_t length = static_cast<std::size_t>(got);
    if (length && ct_shape_is(line[length - 1], '\n'))
        --length;
    if (length && ct_shape_is(line[length - 1], '\r'))
        --length;
    *status = SIGN_FILE_NOT_A_KEY;
    if (!b64_decode_exact_secret(line, length, key, ED25519_PUBLIC_KEY_SIZE))
        return false;
    *status = SIGN_FILE_OK;
    return true;
}

bool read_key_line(const char* path, std::uint8_t* key, sign_file_status* status)
{
    char line[1024];
    const long got = plat_read_first_line(path, line, sizeof line);
    const bool ok = sign_file_line_key(line, got, key, status);
    crypto_wipe(line, sizeof line);
    return ok;
}

const char* sign_file_problem(sign_file_status status)
{
    switch (status) {
    case SIGN_FILE_OK: return "none";
    case SIGN_FILE_CANNOT_OPEN: return "the file cannot be opened (it is missing, or there is no right to read it)";
    case SIGN_FILE_NOT_REGULAR: return "not a regular file (a directory, a FIFO or a device is never read)";
    case SIGN_FILE_EMPTY: return "the file is empty";
    case SIGN_FILE_NOT_A_KEY: return "its first line is not the 44 characters of base64 of a 32-byte key";
    case SIGN_FILE_BAD_POINT: return "the public key is not a canonical encoding of a point of the curve, or is of small order";
    case SIGN_FILE_NO_ROTATION_TIME: return "its second line is not a rotation time (seconds since 1970)";
    }
    return "unknown";
}

std::string path_beside(const std::string& key_path, const char* layout_name)
{
    const char* name = std::strrchr(layout_name, '/');
    name = name ? name + 1 : layout_name;
    const std::size_t folder_end = key_path.find_last_of("/\\");
    return (folder_end == std::string::npos ? std::string() : key_path.substr(0, folder_end + 1)) + name;
}

std::string sign_file_text(const std::uint8_t* key)
{
    return b64_encode(key, ED25519_PUBLIC_KEY_SIZE);
}

namespace {

bool valid_public_key(const public_key_bytes& key, sign_file_status* status)
{
    if (ed25519_public_key_valid(key.data()))
        return true;
    *status = SIGN_FILE_BAD_POINT;
    return false;
}

}  // namespace

std::optional<public_key_bytes> read_public_key(const char* path, sign_file_status* status)
{
    sign_file_status own;
    sign_file_status* s = status ? status : &own;
    public_key_bytes key{};
    if (!read_key_line(path, key.data(), s) || !valid_public_key(key, s))
        return std::nullopt;
    return key;
}

std::string previous_public_key_path(const std::string& public_key_path)
{
    return public_key_path + LAYOUT_PREVIOUS_SUFFIX;
}

std::optional<previous_public_key> read_previous_public_key(const std::string& public_key_path,
                                                            sign_file_status* status)
{
    sign_file_status own;
    sign_file_status* s = status ? status : &own;
    const previous_file file = read_previous_file(previous_public_key_path(public_key_path));
    if (file.status != KEY_FILE_OK) {
        *s = file.status == KEY_FILE_NOT_REGULAR ? SIGN_FILE_NOT_REGULAR : SIGN_FILE_CANNOT_OPEN;
        return std::nullopt;
    }
    previous_public_key previous{};
    const long got = static_cast<long>(file.first_line.size());
    if (!sign_file_line_key(file.first_line.c_str(), got, previous.key.data(), s) || !valid_public_key(previous.key, s))
        return std::nullopt;
    if (!file.rotated_at) {
        *s = SIGN_FILE_NO_ROTATION_TIME;
        return std::nullopt;
    }
    previous.rotated_at = *file.rotated_at;
    return previous;
}

std::string public_key_check_value(const public_key_bytes& key)
{
    const sha256_digest digest = sha256(key.data(), key.size());
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", digest[0], digest[1], digest[2]);
    return text;
}
