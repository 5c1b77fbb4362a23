// Ed25519 against the reference implementation's 1,024 cases (the first
// three are RFC 8032's TEST 1 to 3), and verification's strictness: every
// changed bit refused, S + L refused, a non-canonical R refused, public keys
// that do not decode or are not canonical refused.
#include "ed25519.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct signing_case {
    std::vector<std::uint8_t> seed, public_key, message, signature;
};

// sign.input: per line, in hex, seed || public key : public key : message :
// signature || message :
std::vector<signing_case> read_signing_cases()
{
    std::vector<signing_case> cases;
    for (const std::string& line : read_lines(vector_path("ed25519/sign.input"))) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t colon; (colon = line.find(':', from)) != std::string::npos; from = colon + 1)
            fields.push_back(line.substr(from, colon - from));
        if (fields.size() != 4)
            continue;
        signing_case c;
        const std::vector<std::uint8_t> secret = from_hex(fields[0]), signed_message = from_hex(fields[3]);
        c.seed.assign(secret.begin(), secret.begin() + 32);
        c.public_key = from_hex(fields[1]);
        c.message = from_hex(fields[2]);
        c.signature.assign(signed_message.begin(), signed_message.begin() + 64);
        cases.push_back(c);
    }
    return cases;
}

const std::vector<signing_case>& signing_cases()
{
    static const std::vector<signing_case> cases = read_signing_cases();
    return cases;
}

std::vector<std::uint8_t> sign(const signing_case& c)
{
    std::vector<std::uint8_t> signature(ED25519_SIGNATURE_SIZE);
    ed25519_sign(c.seed.data(), c.public_key.data(), c.message.data(), c.message.size(), signature.data());
    return signature;
}

bool verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& message,
            const std::vector<std::uint8_t>& signature)
{
    return ed25519_verify(public_key.data(), message.data(), message.size(), signature.data());
}

// L, the order of the base point, little-endian.
const char L_HEX[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// a + b for 32-byte little-endian numbers (the carry out of the top dropped).
std::vector<std::uint8_t> add_le(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    std::vector<std::uint8_t> sum(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += a[i] + b[i];
        sum[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return sum;
}

TEST(Ed25519, ReferenceCasesKeySignAndVerify)
{
    const std::vector<signing_case>& cases = signing_cases();
    ASSERT_EQ(cases.size(), 1024u);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const signing_case& c = cases[n];
        ASSERT_EQ(c.message.size(), n) << "line " << n + 1;
        std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE];
        ed25519_public_key(c.seed.data(), public_key);
        EXPECT_EQ(to_hex(public_key, sizeof public_key), to_hex(c.public_key)) << "line " << n + 1;
        EXPECT_EQ(to_hex(sign(c)), to_hex(c.signature)) << "line " << n + 1;
        EXPECT_TRUE(ed25519_public_key_valid(c.public_key.data())) << "line " << n + 1;
        EXPECT_TRUE(verify(c.public_key, c.message, c.signature)) << "line " << n + 1;
    }
}

// Every single-bit change of the signature, the message and the public key,
// on cases with messages of 0 to 3 bytes and on seeded random others.
TEST(Ed25519, EverySingleBitChangeIsRefused)
{
    const std::vector<signing_case>& cases = signing_cases();
    ASSERT_EQ(cases.size(), 1024u);
    const unsigned seed = test_seed();
    std::mt19937 random(seed);
    std::vector<std::size_t> picked = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        picked.push_back(4 + random() % 60);
    for (std::size_t n : picked) {
        const signing_case& c = cases[n];
        for (std::size_t bit = 0; bit < 8 * 64; ++bit) {
            std::vector<std::uint8_t> s = c.signature;
            s[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_FALSE(verify(c.public_key, c.message, s)) << "line " << n + 1 << ", signature bit " << bit;
        }
        for (std::size_t bit = 0; bit < 8 * c.message.size(); ++bit) {
            std::vector<std::uint8_t> m = c.message;
            m[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_FALSE(verify(c.public_key, m, c.signature)) << "line " << n + 1 << ", message bit " << bit;
        }
        for (std::size_t bit = 0; bit < 8 * 32; ++bit) {
            std::vector<std::uint8_t> a = c.public_key;
            a[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_FALSE(verify(a, c.message, c.signature)) << "line " << n + 1 << ", public key bit " << bit;
        }
        // A message one byte longer or shorter.
        std::vector<std::uint8_t> longer = c.message;
        longer.push_back(0);
        EXPECT_FALSE(verify(c.public_key, longer, c.signature)) << "line " << n + 1;
        if (!c.message.empty()) {
            const std::vector<std::uint8_t> shorter(c.message.begin(), c.message.end() - 1);
            EXPECT_FALSE(verify(c.public_key, shorter, c.signature)) << "line " << n + 1;
        }
    }
}

// S + L is the same scalar mod L: a second signature from one, refused.
TEST(Ed25519, SPlusLIsRefused)
{
    const std::vector<std::uint8_t> order = from_hex(L_HEX);
    const std::vector<signing_case>& cases = signing_cases();
    ASSERT_FALSE(cases.empty());
    for (std::size_t n = 0; n < 64; ++n) {
        const signing_case& c = cases[n];
        const std::vector<std::uint8_t> S(c.signature.begin() + 32, c.signature.end());
        std::vector<std::uint8_t> s = c.signature;
        const std::vector<std::uint8_t> raised = add_le(S, order);
        std::copy(raised.begin(), raised.end(), s.begin() + 32);
        EXPECT_FALSE(verify(c.public_key, c.message, s)) << "line " << n + 1;
        // S = L itself, and the largest 256-bit S.
        std::copy(order.begin(), order.end(), s.begin() + 32);
        EXPECT_FALSE(verify(c.public_key, c.message, s)) << "line " << n + 1;
        std::fill(s.begin() + 32, s.end(), 0xff);
        EXPECT_FALSE(verify(c.public_key, c.message, s)) << "line " << n + 1;
    }
}

// Under the public key of the neutral point (0, 1), S = 0 gives [S]B - [k]A =
// (0, 1) for every message, whose encoding is 01 00 .. 00: the comparison is
// of encodings, so the other encodings of that point, y = 1 + p and the sign
// bit set on x = 0, never verify.
TEST(Ed25519, NonCanonicalRIsRefused)
{
    std::vector<std::uint8_t> neutral(32, 0);
    neutral[0] = 1;
    ASSERT_TRUE(ed25519_public_key_valid(neutral.data()));
    const std::vector<std::uint8_t> message = {'3', '.', '0', 0};
    std::vector<std::uint8_t> signature(64, 0);
    signature[0] = 1;
    EXPECT_TRUE(verify(neutral, message, signature)) << "the canonical encoding, as a control";
    std::vector<std::uint8_t> y_plus_p = from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::copy(y_plus_p.begin(), y_plus_p.end(), signature.begin());
    EXPECT_FALSE(verify(neutral, message, signature));
    std::fill(signature.begin(), signature.begin() + 32, 0);
    signature[0] = 1;
    signature[31] = 0x80;
    EXPECT_FALSE(verify(neutral, message, signature));
}

TEST(Ed25519, PublicKeysThatDoNotDecodeOrAreNotCanonicalAreRefused)
{
    const struct {
        const char* hex;
        bool valid;
        const char* what;
    } keys[] = {
        {"0100000000000000000000000000000000000000000000000000000000000000", true, "y = 1, x = 0"},
        {"0100000000000000000000000000000000000000000000000000000000000080", false, "y = 1, x = 0 with the sign bit"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = p - 1, x = 0"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, "y = p - 1, x = 0 with the sign bit"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = 2^255 - 1"},
        {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2: no x"},
        {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7: no x"},
        {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
    };
    const signing_case& c = signing_cases().at(1);
    for (const auto& k : keys) {
        const std::vector<std::uint8_t> key = from_hex(k.hex);
        EXPECT_EQ(ed25519_public_key_valid(key.data()), k.valid) << k.what;
        if (!k.valid) {
            EXPECT_FALSE(verify(key, c.message, c.signature)) << k.what;
        }
    }
}

}  // namespace
