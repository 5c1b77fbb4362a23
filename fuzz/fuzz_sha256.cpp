// SHA-256 and HMAC-SHA-256 against OpenSSL's, and equal_constant_time
// against memcmp. Input: one byte giving the key's length (0 to 255), the
// key, then the message. The message is hashed in one call and again in
// pieces whose sizes come from its own bytes, so that every way of filling
// the block buffer is tried.
#include "fuzz_support.h"
#include "sha256.h"

#include <cstring>

namespace {

bytes of(const sha256_digest& d)
{
    return bytes(d.begin(), d.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t key_length = data[0] < size - 1 ? data[0] : size - 1;
    const std::uint8_t* key = data + 1;
    const std::uint8_t* message = key + key_length;
    const std::size_t length = size - 1 - key_length;
    const std::string input = fuzz_show(bytes(data, data + size));

    const bytes want = ossl_sha256(message, length);
    FUZZ_CHECK(of(sha256(length ? message : nullptr, length)) == want, "sha256 of " + input);

    sha256_state state;
    sha256_init(&state);
    for (std::size_t at = 0, i = 0; at < length; ++i) {
        std::size_t piece = 1 + message[i % length] % 131;
        if (piece > length - at)
            piece = length - at;
        sha256_update(&state, message + at, piece);
        at += piece;
    }
    sha256_update(&state, nullptr, 0);
    FUZZ_CHECK(of(sha256_final(&state)) == want, "sha256 in pieces of " + input);

    FUZZ_CHECK(of(hmac_sha256(key_length ? key : nullptr, key_length, length ? message : nullptr, length)) ==
                   ossl_hmac_sha256(key, key_length, message, length),
               "hmac_sha256 of " + input);

    // The key and the first bytes of the message, compared.
    const std::size_t n = key_length < length ? key_length : length;
    FUZZ_CHECK(equal_constant_time(key, message, n) == (std::memcmp(key, message, n) == 0),
               "equal_constant_time of " + input);
    return 0;
}
