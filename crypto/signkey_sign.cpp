// The signing key file, which only the issuers read: the gateway module
// reads public keys alone and holds no code that reads a private one.
#include "signkey.h"

#include "wipe.h"

std::optional<signing_key> read_signing_key(const char* path, sign_file_status* status)
{
    sign_file_status own;
    sign_file_status* s = status ? status : &own;
    // The one object returned, so that it is made in the caller's place: a
    // key copied on the way out would leave a seed that no one wipes.
    std::optional<signing_key> key(std::in_place);
    if (read_key_line(path, key->seed, s)) {
        ed25519_public_key(key->seed, key->public_key.data());
    } else {
        crypto_wipe(&*key, sizeof *key);
        key.reset();
    }
    return key;
}
