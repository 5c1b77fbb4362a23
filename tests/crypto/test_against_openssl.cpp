// Our triple DES and token cipher checked against OpenSSL's (native build).
#include "des.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace {

std::vector<std::uint8_t> openssl_crypt(const EVP_CIPHER* cipher, bool encrypt, const std::vector<std::uint8_t>& key,
                                        const std::uint8_t* iv, const std::vector<std::uint8_t>& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// An independent decoder for the system's alphabet: standard base64 after
// mapping "-" to "/", decoded by OpenSSL.
std::vector<std::uint8_t> openssl_b64_decode(std::string text)
{
    for (char& c : text)
        if (c == '-')
            c = '/';
    std::vector<std::uint8_t> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);  // EVP_DecodeBlock counts the padding as zeros
    return out;
}

TEST(AgainstOpenssl, TripleDesEcbAndCbcOnRandomKeysAndData)
{
    const unsigned seed = std::random_device{}();
    std::printf("random seed %u\n", seed);
    std::mt19937 rng(seed);
    auto bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng());
        return v;
    };
    for (int trial = 0; trial < 200; ++trial) {
        const auto key = bytes(24);
        const auto data = bytes(8 * (1 + rng() % 32));
        auto iv = bytes(8);
        des_key_schedule ks{};
        ASSERT_NE(des_set_keys(key.data(), 3, &ks), nullptr);
        SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(trial));
        for (bool encrypt : {true, false}) {
            std::vector<std::uint8_t> ours(data.size());
            des_crypt(encrypt ? DES_ENCRYPT : DES_DECRYPT, &ks, nullptr, data.data(), ours.data(), data.size());
            EXPECT_EQ(ours, openssl_crypt(EVP_des_ede3_ecb(), encrypt, key, nullptr, data));
            auto chain = iv;
            des_crypt(encrypt ? DES_ENCRYPT : DES_DECRYPT, &ks, chain.data(), data.data(), ours.data(), data.size());
            EXPECT_EQ(ours, openssl_crypt(EVP_des_ede3_cbc(), encrypt, key, iv.data(), data));
        }
    }
}

TEST(AgainstOpenssl, IssuedTokenDeciphersToItsPlaintext)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/tarvolin.key";
    std::vector<std::uint8_t> key(24);
    std::mt19937 rng(std::random_device{}());
    for (auto& b : key)
        b = static_cast<std::uint8_t>(rng());
    write_file(path, b64_encode(key.data(), key.size()));
    const auto ks = load_shared_key(path.c_str());
    ASSERT_TRUE(ks.has_value());
    for (const char* user : {"", "a", "jsmith", "abcdefgh", "user.with-17chars"}) {
        const std::string token = IssueToken(&*ks, "1.0", user, "1766275200");
        const auto cipher = openssl_b64_decode(token);
        const auto plain = openssl_crypt(EVP_des_ede3_ecb(), false, key, nullptr, cipher);
        std::vector<std::uint8_t> expected = BuildTokenPlaintext("1.0", user, "1766275200");
        expected.resize((expected.size() + 7) / 8 * 8, 0);
        EXPECT_EQ(to_hex(plain), to_hex(expected)) << user;
    }
    remove_tree(dir);
}

}  // namespace
