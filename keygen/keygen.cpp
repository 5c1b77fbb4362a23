#include "keygen.h"

#include "jitter.h"
#include "mime64_new.h"
#include "platform.h"

#include <cstdint>
#include <string>

int generate_key_file(const char* path)
{
    // The old key stays in place until the new one is complete, so only check
    // now that the file could be written; it is written after sampling.
    if (plat_probe_target(path) == PLAT_TARGET_REFUSED || !plat_directory_accepts(path)) {
        plat_text_out(stderr, "Failed to open tarvolin.key file.\n");
        return 1;
    }
    jitter_state state{};
    std::uint8_t key[24];
    plat_text_out(stdout, "Generating 3DES key. Please wait...\n");
    jitter_fill(&state, key, sizeof key);
    const std::string text = b64_encode(key, sizeof key);
    const bool written = plat_replace_file(path, text.data(), text.size());
    if (!written) {
        plat_text_out(stderr, "Failed to write tarvolin.key file.\n");
        return 1;
    }
    plat_text_out(stdout, std::string("3DES key outputted into file ") + path + "\n");
    return 0;
}
