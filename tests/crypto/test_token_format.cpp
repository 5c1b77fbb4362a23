// The token formats' table against the tokens the issuers write, and the
// one reading of a token text (token_view_of) that every check of a logon
// starts from.
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"
#include "token_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

const std::vector<std::uint8_t> KEY = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");

// A token of `format` for `user` at `time`, by that format's own issuer.
std::string issued_in(token_format format, const char* user, const char* time)
{
    switch (format) {
    case TOKEN_FORMAT_1_0: {
        des_key_schedule ks{};
        des_set_keys(KEY.data(), 3, &ks);
        return IssueToken(&ks, token_facts(format).version, user, time);
    }
    case TOKEN_FORMAT_2_0:
        return IssueSealedToken(token_seal_key(KEY.data(), KEY.size()), user, time);
    case TOKEN_FORMAT_3_0: {
        std::uint8_t seed[ED25519_SEED_SIZE], public_key[ED25519_PUBLIC_KEY_SIZE];
        std::copy(KEY.begin(), KEY.begin() + 24, seed);
        std::copy(KEY.begin(), KEY.begin() + 8, seed + 24);
        ed25519_public_key(seed, public_key);
        return IssueSignedToken(seed, public_key, user, time);
    }
    }
    return std::string();
}

std::vector<std::uint8_t> b64_decoded(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    int count = 0;
    b64_decode(text.data(), text.size(), bytes, count);
    return bytes;
}

TEST(TokenFormats, EachRowDescribesTheTokensOfItsFormat)
{
    // The versions that settings files, host parameters, central log lines
    // and peers hold: they never change.
    const char* const versions[] = {"1.0", "2.0", "3.0"};
    ASSERT_EQ(TOKEN_FORMAT_COUNT, std::size(versions));
    for (const token_format_facts& facts : TOKEN_FORMATS) {
        SCOPED_TRACE(facts.version);
        EXPECT_STREQ(facts.version, versions[facts.format]);
        EXPECT_EQ(token_format_named(facts.version), facts.format);
        const std::string text = issued_in(facts.format, "jsmith", "1766275200");
        const std::vector<std::uint8_t> m = BuildTokenPlaintext(facts.version, "jsmith", "1766275200");
        const std::vector<std::uint8_t> bytes = b64_decoded(text);
        EXPECT_EQ(token_bytes_format(bytes.size(), bytes.data()), facts.format);
        switch (facts.protection) {
        case TOKEN_ENCIPHERED: {
            // M hidden in whole blocks, nothing after them.
            EXPECT_EQ(facts.tag_size, 0u);
            des_key_schedule ks{};
            des_set_keys(KEY.data(), 3, &ks);
            std::optional<std::vector<std::uint8_t>> plain;
            ASSERT_EQ(DecipherToken(&ks, bytes.size(), bytes.data(), plain), 0);
            EXPECT_EQ(plain->size(), (m.size() + 7) / 8 * 8);
            EXPECT_TRUE(std::equal(m.begin(), m.end(), plain->begin()));
            break;
        }
        case TOKEN_SEALED:
        case TOKEN_SIGNED:
            // M in clear, then as many bytes of seal or signature as the row says.
            ASSERT_EQ(bytes.size(), m.size() + facts.tag_size);
            EXPECT_TRUE(std::equal(m.begin(), m.end(), bytes.begin()));
            break;
        }
    }
    for (const char* text : {"", "1", "1.0 ", " 2.0", "2.0\n", "3.1", "4.0", "1.00", "2,0"})
        EXPECT_FALSE(token_format_named(text).has_value()) << "[" << text << "]";
}

TEST(TokenFormats, BytesNameTheirFormatByVersionAndLength)
{
    const std::string v2("2.0\0", 4), v3("3.0\0", 4);
    const struct {
        std::string bytes;
        token_format want;
    } cases[] = {
        {v2 + std::string(12, 'x'), TOKEN_FORMAT_1_0},  // 16 bytes: no room for M beside the seal
        {v2 + std::string(13, 'x'), TOKEN_FORMAT_2_0},  // 17
        {v2 + std::string(40, 'x'), TOKEN_FORMAT_2_0},
        {"2.0x" + std::string(40, 'x'), TOKEN_FORMAT_1_0},
        {std::string("1.0\0", 4) + std::string(40, 'x'), TOKEN_FORMAT_1_0},
        {std::string("2.1\0", 4) + std::string(40, 'x'), TOKEN_FORMAT_1_0},
        {"", TOKEN_FORMAT_1_0},
        {v3 + std::string(60, 'x'), TOKEN_FORMAT_1_0},  // 64 bytes: no more than a signature
        {v3 + std::string(61, 'x'), TOKEN_FORMAT_3_0},  // 65
        {v3 + std::string(40, 'x'), TOKEN_FORMAT_1_0},  // room for a seal, not for a signature
        {"3.0x" + std::string(61, 'x'), TOKEN_FORMAT_1_0},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(token_bytes_format(b.size(), b.data()), c.want) << to_hex(b);
    }
}

TEST(TokenView, TextIsDecodedOnceAndReadInTheFormatItsBytesName)
{
    // Names of 8 bytes leave the 2.0 and 3.0 texts with padding to drop.
    const std::string t1 = issued_in(TOKEN_FORMAT_1_0, "jsmith", "1766275200");
    const std::string t2 = issued_in(TOKEN_FORMAT_2_0, "jsmith12", "1766275200");
    const std::string t3 = issued_in(TOKEN_FORMAT_3_0, "jsmith12", "1766275200");
    ASSERT_EQ(t2.back(), '=');
    ASSERT_EQ(t3.back(), '=');
    const auto skipped = [](std::string text) { return text.insert(5, "*"); };
    const auto unpadded = [](std::string text) { return text.substr(0, text.find('=')); };
    const struct {
        const char* what;
        std::string text;
        std::string as_issued;  // the text its bytes are the encoding of
        token_format format;
    } cases[] = {
        {"1.0", t1, t1, TOKEN_FORMAT_1_0},
        {"1.0, a character skipped", skipped(t1), t1, TOKEN_FORMAT_1_0},
        {"the CGI's NULL", "NULL", "NULL", TOKEN_FORMAT_1_0},
        {"2.0", t2, t2, TOKEN_FORMAT_2_0},
        // Read as 2.0 all the same: its check refuses the seal.
        {"2.0, a character skipped", skipped(t2), t2, TOKEN_FORMAT_2_0},
        {"2.0 without its padding", unpadded(t2), t2, TOKEN_FORMAT_2_0},
        {"3.0", t3, t3, TOKEN_FORMAT_3_0},
        // Any text but its own is read as it was before 3.0.
        {"3.0, a character skipped", skipped(t3), t3, TOKEN_FORMAT_1_0},
        {"3.0 without its padding", unpadded(t3), t3, TOKEN_FORMAT_1_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const token_view view = token_view_of(c.text.c_str());
        EXPECT_EQ(view.decoded, b64_decoded(c.as_issued));
        EXPECT_EQ(view.as_issued, c.text == c.as_issued);
        EXPECT_EQ(view.format, c.format);
    }
}

}  // namespace
