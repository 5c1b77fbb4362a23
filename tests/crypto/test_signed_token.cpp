// The signed token (3.0) and its key files: layout, verification, form of
// M, the exact text, and what the key readers accept and refuse.
#include "mime64_new.h"
#include "signkey.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <cstring>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

// RFC 8032's TEST 1 key pair, as the published vector file gives it (its
// first line: seed and public key, then the public key again).
struct key_pair {
    std::vector<std::uint8_t> seed, public_key;
};
key_pair rfc8032_test1()
{
    const std::vector<std::string> lines = read_lines(vector_path("ed25519/sign.input"));
    EXPECT_FALSE(lines.empty());
    const std::string line = lines.empty() ? std::string(128, '0') : lines[0];
    const std::vector<std::uint8_t> secret = from_hex(line.substr(0, 128));
    return key_pair{std::vector<std::uint8_t>(secret.begin(), secret.begin() + 32),
                    std::vector<std::uint8_t>(secret.begin() + 32, secret.end())};
}

std::vector<std::uint8_t> decoded(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    int count = 0;
    b64_decode(text.data(), text.size(), bytes, count);
    return bytes;
}

// `m` followed by its signature under `keys`: a token of any content.
std::vector<std::uint8_t> signed_over(const std::string& m, const key_pair& keys)
{
    std::vector<std::uint8_t> token(m.begin(), m.end());
    token.resize(m.size() + TOKEN_SIGNATURE_SIZE);
    ed25519_sign(keys.seed.data(), keys.public_key.data(), token.data(), m.size(), token.data() + m.size());
    return token;
}

signed_status open_signed(const key_pair& keys, const std::vector<std::uint8_t>& token)
{
    std::vector<std::uint8_t> message;
    return OpenSignedToken(keys.public_key.data(), token.size(), token.data(), message);
}

const std::string M = std::string("3.0\0jsmith\0" "1766275200\0", 22);

TEST(SignedToken, LayoutIsMThenItsSignature)
{
    const key_pair keys = rfc8032_test1();
    const std::string text = IssueSignedToken(keys.seed.data(), keys.public_key.data(), "jsmith", "1766275200");
    const std::vector<std::uint8_t> token = decoded(text);
    ASSERT_EQ(token.size(), M.size() + 64);
    EXPECT_EQ(std::string(token.begin(), token.begin() + M.size()), M);
    EXPECT_TRUE(ed25519_verify(keys.public_key.data(), token.data(), M.size(), token.data() + M.size()));
    // The text is the padded encoding in the system's alphabet, as issued.
    EXPECT_EQ(text, b64_encode(token.data(), token.size()));
    EXPECT_TRUE(token_text_canonical(text.c_str(), token.size(), token.data()));
    EXPECT_EQ(token_bytes_format(token.size(), token.data()), TOKEN_FORMAT_3_0);
    std::vector<std::uint8_t> message;
    ASSERT_EQ(OpenSignedToken(keys.public_key.data(), token.size(), token.data(), message), SIGNED_OK);
    EXPECT_EQ(std::string(message.begin(), message.end()), M);
    // Names of up to 109 bytes fit the 254 characters the gateway takes.
    EXPECT_EQ(IssueSignedToken(keys.seed.data(), keys.public_key.data(), std::string(109, 'u').c_str(),
                               "1766275200").size(), 252u);
    EXPECT_GT(IssueSignedToken(keys.seed.data(), keys.public_key.data(), std::string(110, 'u').c_str(),
                               "1766275200").size(), static_cast<std::size_t>(TOKEN_TEXT_MAX));
}

TEST(SignedToken, OnlyAnUnchangedTokenUnderItsKeyOpens)
{
    const key_pair keys = rfc8032_test1();
    const std::vector<std::uint8_t> token = signed_over(M, keys);
    ASSERT_EQ(open_signed(keys, token), SIGNED_OK);
    for (std::size_t i = 4; i < token.size(); ++i) {
        std::vector<std::uint8_t> changed = token;
        changed[i] ^= 0x01;
        EXPECT_EQ(open_signed(keys, changed), SIGNED_BAD_SIGNATURE) << i;
    }
    // Cut short, or with a byte more.
    std::vector<std::uint8_t> shorter(token.begin() + 0, token.end() - 1), longer = token;
    longer.push_back(0);
    EXPECT_EQ(open_signed(keys, shorter), SIGNED_BAD_SIGNATURE);
    EXPECT_EQ(open_signed(keys, longer), SIGNED_BAD_SIGNATURE);
    // Another key pair's public key: RFC 8032 TEST 2.
    const std::vector<std::string> lines = read_lines(vector_path("ed25519/sign.input"));
    ASSERT_GE(lines.size(), 2u);
    key_pair other = keys;
    other.public_key = from_hex(lines[1].substr(129, 64));
    EXPECT_EQ(open_signed(other, token), SIGNED_BAD_SIGNATURE);
}

TEST(SignedToken, MIsExactlyVersionUserTime)
{
    const key_pair keys = rfc8032_test1();
    const struct {
        const char* name;
        std::string m;
    } malformed[] = {
        {"a fourth field", std::string("3.0\0jsmith\0" "1766275200\0x\0", 24)},
        {"no zero after the time", std::string("3.0\0jsmith\0" "1766275200", 21)},
        {"no time", std::string("3.0\0jsmith\0\0", 12)},
        {"a leading zero", std::string("3.0\0jsmith\0" "01766275200\0", 23)},
        {"past 32 bits", std::string("3.0\0jsmith\0" "2147483648\0", 22)},
        {"a user name of 256 bytes", std::string("3.0\0", 4) + std::string(256, 'u') + std::string("\0" "1\0", 3)},
        {"M of 3 bytes, the version's zero in the signature", std::string("3.0", 3)},
    };
    for (const auto& c : malformed) {
        const std::vector<std::uint8_t> token = signed_over(c.m, keys);
        if (token_bytes_format(token.size(), token.data()) != TOKEN_FORMAT_3_0)
            continue;  // never read as 3.0 at all
        EXPECT_EQ(open_signed(keys, token), SIGNED_MALFORMED) << c.name;
    }
    // The shortest well-formed M, and a name of 255 bytes.
    EXPECT_EQ(open_signed(keys, signed_over(std::string("3.0\0\0" "1\0", 7), keys)), SIGNED_OK);
    EXPECT_EQ(open_signed(keys, signed_over(std::string("3.0\0", 4) + std::string(255, 'u') +
                                                std::string("\0-5\0", 4), keys)),
              SIGNED_OK);
}

TEST(SignedToken, OneTokenHasOneText)
{
    const key_pair keys = rfc8032_test1();
    const std::string text = IssueSignedToken(keys.seed.data(), keys.public_key.data(), "jsmith", "1766275200");
    ASSERT_NE(text.find('='), std::string::npos);
    const std::vector<std::uint8_t> token = decoded(text);
    // Each of these decodes to the same bytes, and none is what the CGI writes.
    const std::string padding_removed = text.substr(0, text.find('='));
    const std::string others[] = {
        padding_removed,
        text + "=",
        " " + text,
        text.substr(0, 10) + "\n" + text.substr(10),
        text + "AAAA",  // decoding stops at "=": the rest is never read
    };
    for (const std::string& other : others) {
        const std::vector<std::uint8_t> again = decoded(other);
        EXPECT_EQ(again, token) << other;
        EXPECT_FALSE(token_text_canonical(other.c_str(), again.size(), again.data())) << other;
    }
}

// ---- The key files ----

class SignKeyFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { remove_tree(dir_); }
    std::string put(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        write_file(path, content);
        return path;
    }
    std::string dir_;
};

TEST_F(SignKeyFile, AcceptedForms)
{
    const key_pair keys = rfc8032_test1();
    const std::string seed_text = sign_file_text(keys.seed.data());
    const std::string public_text = sign_file_text(keys.public_key.data());
    ASSERT_EQ(seed_text.size(), 44u);
    for (const std::string& end : {std::string(), std::string("\n"), std::string("\r\n")}) {
        sign_file_status status = SIGN_FILE_EMPTY;
        const auto key = read_signing_key(put("tarvolin.sign", seed_text + end).c_str(), &status);
        ASSERT_TRUE(key.has_value()) << end.size();
        EXPECT_EQ(status, SIGN_FILE_OK);
        EXPECT_EQ(to_hex(key->seed, 32), to_hex(keys.seed));
        // Its public key, worked out from the seed.
        EXPECT_EQ(to_hex(key->public_key.data(), 32), to_hex(keys.public_key));
        const auto pub = read_public_key(put("tarvolin.pub", public_text + end).c_str(), &status);
        ASSERT_TRUE(pub.has_value()) << end.size();
        EXPECT_EQ(to_hex(pub->data(), 32), to_hex(keys.public_key));
    }
}

TEST_F(SignKeyFile, RefusedForms)
{
    const key_pair keys = rfc8032_test1();
    const std::string text = sign_file_text(keys.public_key.data());
    // The 43rd character carries 4 bits of the key and 2 that must be zero.
    std::string low_bits = text;
    low_bits[42] = mime64_alphabet[(mime64_decode_table[static_cast<unsigned char>(text[42])] | 1)];
    ASSERT_EQ(decoded(low_bits), decoded(text));
    const std::vector<std::uint8_t> short_key(keys.public_key.begin(), keys.public_key.end() - 1);
    const struct {
        const char* name;
        std::string content;
        sign_file_status status;
    } cases[] = {
        {"empty", "", SIGN_FILE_EMPTY},
        {"no padding", text.substr(0, 43), SIGN_FILE_NOT_A_KEY},
        {"white space before", " " + text, SIGN_FILE_NOT_A_KEY},
        {"more after it", text + "AAAA", SIGN_FILE_NOT_A_KEY},
        {"text after it", text + " x\n", SIGN_FILE_NOT_A_KEY},
        {"31 bytes", b64_encode(short_key.data(), short_key.size()), SIGN_FILE_NOT_A_KEY},
        {"two keys on the line", text + text, SIGN_FILE_NOT_A_KEY},
        {"the standard alphabet's slash", std::string(43, '/') + "=", SIGN_FILE_NOT_A_KEY},
        {"non-zero bits in the last character", low_bits, SIGN_FILE_NOT_A_KEY},
        {"a zero byte in it", text.substr(0, 20) + std::string(1, '\0') + text.substr(21), SIGN_FILE_NOT_A_KEY},
    };
    for (const auto& c : cases) {
        sign_file_status status = SIGN_FILE_OK;
        EXPECT_FALSE(read_signing_key(put("tarvolin.sign", c.content).c_str(), &status).has_value()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        status = SIGN_FILE_OK;
        EXPECT_FALSE(read_public_key(put("tarvolin.pub", c.content).c_str(), &status).has_value()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
    sign_file_status status = SIGN_FILE_OK;
    EXPECT_FALSE(read_public_key((dir_ + "/missing.pub").c_str(), &status).has_value());
    EXPECT_EQ(status, SIGN_FILE_CANNOT_OPEN);
    EXPECT_FALSE(read_signing_key(dir_.c_str(), &status).has_value());
    EXPECT_EQ(status, SIGN_FILE_NOT_REGULAR);
}

TEST_F(SignKeyFile, PublicKeyMustBeACanonicalPoint)
{
    // y = p (not below p), y = p + 1 (the encoding of 1 plus p), and y = 1
    // with the sign bit set: x = 0 has no negative.
    std::vector<std::uint8_t> p(32, 0xff), p_plus_1, one_negative(32, 0);
    p[0] = 0xed;
    p[31] = 0x7f;
    p_plus_1 = p;
    p_plus_1[0] = 0xee;
    one_negative[0] = 1;
    one_negative[31] = 0x80;
    for (const auto& key : {p, p_plus_1, one_negative}) {
        sign_file_status status = SIGN_FILE_OK;
        EXPECT_FALSE(read_public_key(put("tarvolin.pub", sign_file_text(key.data())).c_str(), &status)) << to_hex(key);
        EXPECT_EQ(status, SIGN_FILE_BAD_POINT) << to_hex(key);
        EXPECT_FALSE(read_previous_public_key(put("t.pub", "x").c_str(), nullptr));
        put("t.pub.previous", sign_file_text(key.data()) + "\n1766275200\n");
        EXPECT_FALSE(read_previous_public_key(dir_ + "/t.pub", &status)) << to_hex(key);
        EXPECT_EQ(status, SIGN_FILE_BAD_POINT);
    }
}

TEST_F(SignKeyFile, PreviousPublicKeyAndItsRotationTime)
{
    const key_pair keys = rfc8032_test1();
    const std::string text = sign_file_text(keys.public_key.data());
    const std::string pub = dir_ + "/tarvolin.pub";
    EXPECT_EQ(previous_public_key_path(pub), pub + ".previous");
    sign_file_status status = SIGN_FILE_OK;
    EXPECT_FALSE(read_previous_public_key(pub, &status));
    EXPECT_EQ(status, SIGN_FILE_CANNOT_OPEN);
    for (const std::string& content : {text + "\n1766275200\n", text + "\r\n1766275200", text + "\n1766275200\r\n"}) {
        put("tarvolin.pub.previous", content);
        const auto previous = read_previous_public_key(pub, &status);
        ASSERT_TRUE(previous.has_value()) << content;
        EXPECT_EQ(previous->rotated_at, 1766275200);
        EXPECT_EQ(to_hex(previous->key.data(), 32), to_hex(keys.public_key));
    }
    const struct {
        std::string content;
        sign_file_status status;
    } refused[] = {
        {text, SIGN_FILE_NO_ROTATION_TIME},
        {text + "\n", SIGN_FILE_NO_ROTATION_TIME},
        {text + "\nsoon\n", SIGN_FILE_NO_ROTATION_TIME},
        {text + "\n99999999999\n", SIGN_FILE_NO_ROTATION_TIME},
        {text.substr(1) + "\n1766275200\n", SIGN_FILE_NOT_A_KEY},
        {"", SIGN_FILE_EMPTY},
    };
    for (const auto& c : refused) {
        put("tarvolin.pub.previous", c.content);
        EXPECT_FALSE(read_previous_public_key(pub, &status)) << c.content;
        EXPECT_EQ(status, c.status) << c.content;
    }
}

TEST(SignKeyPaths, BesideTheKeyFile)
{
    EXPECT_EQ(path_beside("/opt/x/SAP/etc/tarvolin.key", "SAP/etc/tarvolin.pub"), "/opt/x/SAP/etc/tarvolin.pub");
    EXPECT_EQ(path_beside("c:\\progra~1\\Marlux\\Kelvan~1\\SAP\\etc\\tarvolin.key", "SAP/etc/tarvolin.pub"),
              "c:\\progra~1\\Marlux\\Kelvan~1\\SAP\\etc\\tarvolin.pub");
    EXPECT_EQ(path_beside("tarvolin.key", "SAP/etc/tarvolin.pub"), "tarvolin.pub");
}

}  // namespace
