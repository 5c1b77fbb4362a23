#include "keygen.h"

#include "jitter.h"
#include "key_replace.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "platform.h"

#include <cstdint>
#include <string>

std::string keygen_new_key_text()
{
    jitter_state state{};
    std::uint8_t key[KEY_FILE_KEY_BYTES];
    jitter_fill(&state, key, sizeof key);
    std::string text = b64_encode(key, sizeof key);
    crypto_wipe(key, sizeof key);
    crypto_wipe(&state, sizeof state);
    return text;
}

int generate_key_file(const char* path)
{
    // The old key stays in place until the new one is complete, so everything
    // the write needs is checked now and the file written after sampling.
    plat_key_target target;
    if (!plat_key_prepare(path, &target)) {
        plat_text_out(stderr, "Failed to open tarvolin.key file.\n");
        return 1;
    }
    // Whoever runs this would not learn what happened: stop before a key
    // is made.
    if (!plat_text_out(stdout, "Generating 3DES key. Please wait...\n")) {
        plat_key_release(&target);
        plat_text_out(stderr, "Failed to write to standard output.\n");
        return 1;
    }
    std::string text = keygen_new_key_text();
    const bool written = plat_key_commit(&target, text.data(), text.size());
    crypto_wipe(&text[0], text.size());
    plat_key_release(&target);
    if (!written) {
        plat_text_out(stderr, "Failed to write tarvolin.key file.\n");
        return 1;
    }
    if (!plat_text_out(stdout, std::string("3DES key outputted into file ") + path + "\n")) {
        plat_text_out(stderr, "Failed to write to standard output.\n");
        return 1;
    }
    return 0;
}
