// Ed25519 verification against OpenSSL's. The first byte chooses the form:
//   even: public key (32 bytes), signature (64), message (the rest), verified
//         as they stand;
//   odd:  seed (32 bytes), a position (2 bytes, little-endian) and a mask
//         (1 byte), message (the rest): the seed's public key and signature
//         must be OpenSSL's, and then the byte at the position in public
//         key || signature || message is changed by the mask (none for 0).
// Our verdict must be OpenSSL's, but for public keys that are not canonical
// (ref_ed25519_key_canonical), which OpenSSL takes and we refuse.
#include "ed25519.h"
#include "fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string input = fuzz_show(bytes(data, data + size));
    bytes pk(32), sig(64), message;
    if ((data[0] & 1) == 0) {
        if (size < 1 + 32 + 64)
            return 0;
        std::memcpy(pk.data(), data + 1, 32);
        std::memcpy(sig.data(), data + 33, 64);
        message.assign(data + 97, data + size);
    } else {
        if (size < 1 + 32 + 3)
            return 0;
        const std::uint8_t* seed = data + 1;
        message.assign(data + 36, data + size);
        ed25519_public_key(seed, pk.data());
        FUZZ_CHECK(pk == ossl_ed25519_public_key(seed), "public key of " + input);
        ed25519_sign(seed, pk.data(), message.data(), message.size(), sig.data());
        FUZZ_CHECK(sig == ossl_ed25519_sign(seed, message.data(), message.size()), "signature of " + input);
        const std::size_t at = (data[33] | data[34] << 8) % (32 + 64 + message.size());
        const std::uint8_t mask = data[35];
        if (at < 32)
            pk[at] ^= mask;
        else if (at < 96)
            sig[at - 32] ^= mask;
        else
            message[at - 96] ^= mask;
    }
    const bool ours = ed25519_verify(pk.data(), message.data(), message.size(), sig.data());
    const bool theirs = ossl_ed25519_verify(pk.data(), message.data(), message.size(), sig.data());
    const bool canonical = ref_ed25519_key_canonical(pk.data());
    FUZZ_CHECK(ours == (theirs && canonical), "verdict on " + input);
    FUZZ_CHECK(!ed25519_public_key_valid(pk.data()) || canonical, "a non-canonical key taken, " + input);
    return 0;
}
