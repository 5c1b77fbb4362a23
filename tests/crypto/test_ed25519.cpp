// Ed25519 against the reference implementation's 1,024 cases (the first
// three are RFC 8032's TEST 1 to 3), and verification's strictness: every
// changed bit refused, S + L refused, a non-canonical R refused, public keys
// that do not decode, are not canonical or are of small order refused.
#include "ed25519.h"
#include "sha512.h"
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

// Scalars mod L for the test's own signatures, bit by bit: x mod L for a
// little-endian x of any length, and the product of two.
std::vector<std::uint8_t> mod_l(const std::vector<std::uint8_t>& x)
{
    const std::vector<std::uint8_t> order = from_hex(L_HEX);
    std::vector<std::uint8_t> r(33, 0);
    for (std::size_t bit = 8 * x.size(); bit-- > 0;) {
        // r = 2r + bit, then r - L when r >= L (r < 2L < 2^254 throughout).
        unsigned carry = (x[bit / 8] >> (bit % 8)) & 1;
        for (std::uint8_t& b : r) {
            const unsigned v = (b << 1) | carry;
            b = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        bool less = false;
        for (int i = 32; i >= 0; --i) {
            const unsigned l = i < 32 ? order[i] : 0;
            if (r[i] != l) {
                less = r[i] < l;
                break;
            }
        }
        if (!less) {
            int borrow = 0;
            for (int i = 0; i < 33; ++i) {
                const int v = r[i] - (i < 32 ? order[i] : 0) - borrow;
                r[i] = static_cast<std::uint8_t>(v);
                borrow = v < 0;
            }
        }
    }
    r.resize(32);
    return r;
}

std::vector<std::uint8_t> mul_le(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    std::vector<unsigned> wide(a.size() + b.size() + 1, 0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            wide[i + j] += a[i] * b[j];
    std::vector<std::uint8_t> out(wide.size());
    unsigned carry = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        carry += wide[i];
        out[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return out;
}

// With the nonce r = 0, R is the neutral point (0, 1) and S = k a mod L, k
// the hash of R || A || M as R is written. Written canonically (01 00 .. 00),
// that is a signature that verifies; written otherwise, as y = 1 + p or with
// the sign bit on x = 0, it is refused, as the encoding of [S]B - [k]A is
// compared byte for byte.
TEST(Ed25519, NonCanonicalRIsRefused)
{
    const signing_case& c = signing_cases().at(1);
    const sha512_digest h = sha512(c.seed.data(), c.seed.size());
    std::vector<std::uint8_t> a(h.begin(), h.begin() + 32);
    a[0] &= 248;
    a[31] = (a[31] & 127) | 64;
    std::vector<std::uint8_t> neutral(32, 0), y_plus_p(32, 0xff), sign_bit(32, 0);
    neutral[0] = 1;
    y_plus_p[0] = 0xee;
    y_plus_p[31] = 0x7f;
    sign_bit[0] = 1;
    sign_bit[31] = 0x80;
    const struct {
        const std::vector<std::uint8_t>& R;
        bool verifies;
        const char* what;
    } encodings[] = {{neutral, true, "canonical"}, {y_plus_p, false, "y = 1 + p"}, {sign_bit, false, "sign bit on x = 0"}};
    for (const auto& e : encodings) {
        sha512_state state;
        sha512_init(&state);
        sha512_update(&state, e.R.data(), 32);
        sha512_update(&state, c.public_key.data(), 32);
        sha512_update(&state, c.message.data(), c.message.size());
        const sha512_digest hram = sha512_final(&state);
        const std::vector<std::uint8_t> k = mod_l(std::vector<std::uint8_t>(hram.begin(), hram.end()));
        std::vector<std::uint8_t> signature = e.R;
        const std::vector<std::uint8_t> S = mod_l(mul_le(k, a));
        signature.insert(signature.end(), S.begin(), S.end());
        EXPECT_EQ(verify(c.public_key, c.message, signature), e.verifies) << e.what;
    }
}

TEST(Ed25519, PublicKeysThatDoNotDecodeAreNotCanonicalOrOfSmallOrderAreRefused)
{
    const struct {
        const char* hex;
        bool valid;
        const char* what;
    } keys[] = {
        {"0100000000000000000000000000000000000000000000000000000000000080", false, "y = 1, x = 0 with the sign bit"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, "y = p - 1, x = 0 with the sign bit"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = 2^255 - 1"},
        {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2: no x"},
        {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7: no x"},
        {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
        {"0300000000000000000000000000000000000000000000000000000000000080", true, "y = 3, the other x"},
        // The eight points of small order.
        {"0100000000000000000000000000000000000000000000000000000000000000", false, "(0, 1)"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "(0, -1)"},
        {"0000000000000000000000000000000000000000000000000000000000000000", false, "order 4, y = 0"},
        {"0000000000000000000000000000000000000000000000000000000000000080", false, "order 4, y = 0, sign bit"},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false, "order 8"},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false, "order 8"},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false, "order 8"},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false, "order 8"},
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
