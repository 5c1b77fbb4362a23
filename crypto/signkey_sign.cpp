// The signing key file, which only the issuers read: the gateway module
// reads public keys alone and holds no code that reads a private one.
#include "signkey.h"

#include "wipe.h"

std::optional<signing_key> read_signing_key(const char* path, sign_file_status* status)
{
    sign_file_status own;
    sign_file_status* s = status ? status : &own;
    signing_key key{};
    if (!read_key_line(path, key.seed, s)) {
        crypto_wipe(key.seed, sizeof key.seed);
        return std::nullopt;
    }
    ed25519_public_key(key.seed, key.public_key.data());
    std::optional<signing_key> result(key);
    crypto_wipe(key.seed, sizeof key.seed);
    return result;
}
