// Ed25519 references for the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <openssl/evp.h>

#include <cstring>

bytes ossl_ed25519_public_key(const std::uint8_t seed[32])
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    bytes pk(32);
    std::size_t n = pk.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, pk.data(), &n) != 1 || n != 32)
        fuzz_fail("OpenSSL's Ed25519 public key", "");
    EVP_PKEY_free(key);
    return pk;
}

bytes ossl_ed25519_sign(const std::uint8_t seed[32], const std::uint8_t* message, std::size_t length)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bytes sig(64);
    std::size_t n = sig.size();
    const std::uint8_t empty = 0;
    if (!key || !ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &n, length ? message : &empty, length) != 1 || n != 64)
        fuzz_fail("OpenSSL's Ed25519 signature", "");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

bool ossl_ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t* message, std::size_t length,
                         const std::uint8_t signature[64])
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const std::uint8_t empty = 0;
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature, 64, length ? message : &empty, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool ref_ed25519_key_canonical(const std::uint8_t public_key[32])
{
    // y and p - 1 = 2^255 - 20, big-endian, for a plain comparison.
    std::uint8_t y[32], p_minus_1[32];
    for (int i = 0; i < 32; ++i)
        y[i] = public_key[31 - i];
    y[0] &= 0x7f;
    std::memset(p_minus_1, 0xff, sizeof p_minus_1);
    p_minus_1[0] = 0x7f;
    p_minus_1[31] = 0xec;
    const int against_p_minus_1 = std::memcmp(y, p_minus_1, 32);
    if (against_p_minus_1 > 0)
        return false;
    bool y_is_1 = y[31] == 1;
    for (int i = 0; i < 31; ++i)
        y_is_1 = y_is_1 && y[i] == 0;
    const bool sign = (public_key[31] & 0x80) != 0;
    return !(sign && (y_is_1 || against_p_minus_1 == 0));
}
