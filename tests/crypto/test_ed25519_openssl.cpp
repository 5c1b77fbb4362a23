// Ed25519 against OpenSSL's (native build), on seeded random keys and
// messages: the same public keys and signatures, each side verifying the
// other's, and both refusing S + L, a changed R, a changed A and a changed
// byte of M. TARVOLIN_TEST_SEED=N replays a run (test_seed).
#include "ed25519.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace {

typedef std::vector<std::uint8_t> bytes;

bytes openssl_public_key(const bytes& seed)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    bytes pk(32);
    std::size_t n = pk.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pk.data(), &n), 1);
    EVP_PKEY_free(key);
    return pk;
}

bytes openssl_sign(const bytes& seed, const bytes& message)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bytes sig(64);
    std::size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

bool openssl_verify(const bytes& pk, const bytes& message, const bytes& sig)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool our_verify(const bytes& pk, const bytes& message, const bytes& sig)
{
    return ed25519_verify(pk.data(), message.data(), message.size(), sig.data());
}

bytes random_bytes(std::mt19937& random, std::size_t n)
{
    bytes v(n);
    for (std::uint8_t& b : v)
        b = static_cast<std::uint8_t>(random());
    return v;
}

TEST(AgainstOpenssl, Ed25519OnRandomKeysAndMessages)
{
    const unsigned seed = test_seed();
    std::mt19937 random(seed);
    // L, little-endian, for S + L.
    const bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (int n = 0; n < 300; ++n) {
        const bytes key = random_bytes(random, 32);
        // Up to 300 bytes, most of them as short as a token's M.
        const bytes message = random_bytes(random, n % 3 ? random() % 140 : random() % 301);
        const std::string where = "case " + std::to_string(n) + ", seed " + std::to_string(seed);

        bytes pk(32), sig(64);
        ed25519_public_key(key.data(), pk.data());
        ASSERT_EQ(to_hex(pk), to_hex(openssl_public_key(key))) << where;
        ed25519_sign(key.data(), pk.data(), message.data(), message.size(), sig.data());
        const bytes theirs = openssl_sign(key, message);
        EXPECT_EQ(to_hex(sig), to_hex(theirs)) << where;
        EXPECT_TRUE(openssl_verify(pk, message, sig)) << where;
        EXPECT_TRUE(our_verify(pk, message, theirs)) << where;

        bytes s_plus_l = sig;
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            carry += sig[32 + i] + order[i];
            s_plus_l[32 + i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
        bytes changed_r = sig;
        changed_r[random() % 32] ^= static_cast<std::uint8_t>(1 << (random() % 8));
        bytes changed_a = pk;
        changed_a[random() % 32] ^= static_cast<std::uint8_t>(1 << (random() % 8));
        bytes changed_m = message;
        if (changed_m.empty())
            changed_m.push_back(0);
        else
            changed_m[random() % changed_m.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        const struct {
            const char* what;
            const bytes &pk, &message, &sig;
        } refused[] = {
            {"S + L", pk, message, s_plus_l},
            {"a changed R", pk, message, changed_r},
            {"a changed A", changed_a, message, sig},
            {"a changed byte of M", pk, changed_m, sig},
        };
        for (const auto& r : refused) {
            EXPECT_FALSE(our_verify(r.pk, r.message, r.sig)) << r.what << ", " << where;
            EXPECT_FALSE(openssl_verify(r.pk, r.message, r.sig)) << r.what << " (OpenSSL), " << where;
        }
    }
}

}  // namespace
