// Our triple DES, SHA-256, HMAC-SHA-256 and both token formats checked
// against OpenSSL's (native build). The random cases print their seed;
// TARVOLIN_TEST_SEED=N replays them (test_seed).
#include "des.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(AgainstOpenssl, TripleDesEcbAndCbcOnRandomKeysAndData)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    auto bytes = [&](std::size_t n) { return random_bytes(rng, n); };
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
    std::mt19937 rng(test_seed());
    const std::vector<std::uint8_t> key = random_bytes(rng, 24);
    write_file(path, b64_encode(key.data(), key.size()));
    const auto ks = load_shared_key(path.c_str(), nullptr);
    ASSERT_TRUE(ks.has_value());
    for (const char* user : {"", "a", "jsmith", "abcdefgh", "user.with-17chars"}) {
        const std::string token = IssueToken(&ks->schedule, "1.0", user, "1766275200");
        const auto cipher = openssl_b64_decode(token);
        const auto plain = openssl_crypt(EVP_des_ede3_ecb(), false, key, nullptr, cipher);
        std::vector<std::uint8_t> expected = BuildTokenPlaintext("1.0", user, "1766275200");
        expected.resize((expected.size() + 7) / 8 * 8, 0);
        EXPECT_EQ(to_hex(plain), to_hex(expected)) << user;
    }
    remove_tree(dir);
}

// ---- SHA-256, HMAC-SHA-256 and the sealed token ----

std::vector<std::uint8_t> openssl_sha256(const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out(32);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(n, 32u);
    return out;
}

std::vector<std::uint8_t> openssl_hmac(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out(32);
    unsigned n = 0;
    // OpenSSL takes no null key, even an empty one.
    static const std::uint8_t none = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(),
                   data.size(), out.data(), &n),
              nullptr);
    EXPECT_EQ(n, 32u);
    return out;
}

std::vector<std::uint8_t> of(const sha256_digest& d)
{
    return std::vector<std::uint8_t>(d.begin(), d.end());
}

// Lengths around the block edges (55/56 bytes decide whether the length fits
// the last block), and any up to a few blocks.
std::size_t random_length(std::mt19937& rng)
{
    static const std::size_t edges[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
    return rng() % 2 ? edges[rng() % (sizeof edges / sizeof edges[0])] : rng() % 600;
}

TEST(AgainstOpenssl, Sha256AndHmacOnRandomInputs)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 500; ++trial) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(trial));
        const std::vector<std::uint8_t> data = random_bytes(rng, random_length(rng));
        EXPECT_EQ(to_hex(of(sha256(data.data(), data.size()))), to_hex(openssl_sha256(data))) << data.size();
        // The same in random pieces.
        sha256_state state;
        sha256_init(&state);
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t piece = std::min<std::size_t>(rng() % 150, data.size() - at);
            sha256_update(&state, data.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(to_hex(of(sha256_final(&state))), to_hex(openssl_sha256(data))) << data.size();
        // Keys shorter than, as long as and longer than a block.
        const std::vector<std::uint8_t> key = random_bytes(rng, random_length(rng) % 200);
        EXPECT_EQ(to_hex(of(hmac_sha256(key.data(), key.size(), data.data(), data.size()))),
                  to_hex(openssl_hmac(key, data)))
            << key.size() << "-byte key, " << data.size() << " bytes";
    }
}

TEST(AgainstOpenssl, SealedTokenSealedAsOpensslSealsIt)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/tarvolin.key";
    const std::vector<std::uint8_t> key = random_bytes(rng, 24);
    write_file(path, b64_encode(key.data(), key.size()));
    const std::optional<shared_key> loaded = load_shared_key(path.c_str(), nullptr);
    ASSERT_TRUE(loaded.has_value());
    const std::string label = "tarvolin token 2.0";
    const std::vector<std::uint8_t> seal_key = openssl_hmac(key, std::vector<std::uint8_t>(label.begin(), label.end()));
    EXPECT_EQ(to_hex(of(shared_key_seal(*loaded))), to_hex(seal_key));
    for (const std::string& user : {std::string(), std::string("jsmith"), std::string("a<b\"c"),
                                    std::string(157, 'u'), std::string("\xfc\x80\x01")}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " user of " + std::to_string(user.size()) + " bytes");
        const std::string time = std::to_string(static_cast<std::int32_t>(rng()));
        std::string m_text = "2.0";
        m_text += '\0';
        m_text += user;
        m_text += '\0';
        m_text += time;
        m_text += '\0';
        std::vector<std::uint8_t> expected(m_text.begin(), m_text.end());
        const std::vector<std::uint8_t> seal = openssl_hmac(seal_key, expected);
        expected.insert(expected.end(), seal.begin(), seal.begin() + 16);
        const std::string token = IssueSealedToken(shared_key_seal(*loaded), user.c_str(), time.c_str());
        EXPECT_EQ(to_hex(openssl_b64_decode(token)), to_hex(expected));
        // And the one made with OpenSSL alone opens.
        std::vector<std::uint8_t> message;
        EXPECT_EQ(OpenSealedToken(shared_key_seal(*loaded), expected.size(), expected.data(), message), SEALED_OK);
        EXPECT_EQ(std::string(message.begin(), message.end()), m_text);
    }
    remove_tree(dir);
}

}  // namespace
