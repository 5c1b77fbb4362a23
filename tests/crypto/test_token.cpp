// The login token: layout, fill, cipher, text form and parsing.
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

des_key_schedule test_schedule()
{
    const auto key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    des_key_schedule ks{};
    des_set_keys(key.data(), 3, &ks);
    return ks;
}

std::vector<std::uint8_t> bytes_of(const std::string& s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Fields separated by zero bytes; an empty last field leaves a trailing zero.
std::string joined(std::initializer_list<std::string> fields)
{
    std::string out;
    for (const std::string& f : fields) {
        if (&f != fields.begin())
            out += '\0';
        out += f;
    }
    return out;
}

// A log into a file of the test's own, read back as bytes.
struct captured_log {
    std::string dir = make_temp_dir();
    std::string path = dir + "/test.log";
    diag_log log = diag_log_off();
    captured_log() { EXPECT_TRUE(diag_log_open(&log, path.c_str())); }
    ~captured_log()
    {
        diag_log_close(&log);
        remove_tree(dir);
    }
    // The messages after "GetToken(): ", one per CR LF line.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        diag_log_flush(&log);
        const std::string text = read_file(path);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = text.substr(start, end - start);
            const std::size_t at = line.find("] GetToken(): ");
            out.push_back(at == std::string::npos ? "?" + line : line.substr(at + 14));
        }
        EXPECT_EQ(start, text.size()) << "log ends in an unfinished line";
        return out;
    }
};

TEST(Token, PlaintextLayoutAndFill)
{
    const struct {
        const char* user;
        std::size_t plain, padded;
    } cases[] = {{"abcdefgh", 24, 24}, {"a", 17, 24}, {"", 16, 16}, {"abcdefghi", 25, 32}};
    const des_key_schedule ks = test_schedule();
    for (const auto& c : cases) {
        const auto plain = BuildTokenPlaintext("1.0", c.user, "1766275200");
        EXPECT_EQ(plain.size(), c.plain);
        std::string expected = std::string("1.0") + '\0' + c.user + '\0' + "1766275200" + '\0';
        EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
        const auto filled = PadToBlock(plain.size(), plain.data());
        EXPECT_EQ(filled.has_value(), c.plain != c.padded);
        if (filled) {
            EXPECT_EQ(filled->size(), c.padded);
            EXPECT_EQ(std::string(filled->begin(), filled->end()), expected + std::string(c.padded - c.plain, '\0'));
        }
        const std::string text = IssueToken(&ks, "1.0", c.user, "1766275200");
        EXPECT_EQ(text.size(), (c.padded + 2) / 3 * 4);
        std::optional<std::vector<std::uint8_t>> data;
        ASSERT_EQ(DecryptToken(&ks, text.c_str(), data), 0);
        EXPECT_EQ(std::string(data->begin(), data->end()), expected + std::string(c.padded - c.plain, '\0'));
        const TokenData t = GetToken(data->size(), data->data(), nullptr);
        EXPECT_STREQ(t.version, "1.0");
        EXPECT_STREQ(t.user, c.user);
        EXPECT_EQ(t.ctime, 1766275200);
    }
}

TEST(Token, SameSecondSameTextAndNoKeyGivesStatusOne)
{
    const des_key_schedule ks = test_schedule();
    EXPECT_EQ(IssueToken(&ks, "1.0", "jsmith", "1766275200"), IssueToken(&ks, "1.0", "jsmith", "1766275200"));
    EXPECT_NE(IssueToken(&ks, "1.0", "jsmith", "1766275200"), IssueToken(&ks, "1.0", "jsmith", "1766275201"));
    const auto plain = BuildTokenPlaintext("1.0", "jsmith", "1");
    std::string text = "unchanged?";
    EXPECT_EQ(EncryptToken(nullptr, plain.size(), plain.data(), text), 1);
    EXPECT_EQ(text, "");
    std::optional<std::vector<std::uint8_t>> data;
    EXPECT_EQ(DecryptToken(nullptr, IssueToken(&ks, "1.0", "jsmith", "1").c_str(), data), 1);
    EXPECT_FALSE(data.has_value());
}

TEST(Token, DecryptRefusesLengthsThatAreNotWholeBlocks)
{
    const des_key_schedule ks = test_schedule();
    const std::string good = IssueToken(&ks, "1.0", "jsmith", "1766275200");
    const struct {
        std::string text;
        int status;
        std::size_t length;
    } cases[] = {
        {"NULL", 1, 0},  // 3 bytes
        {good.substr(0, good.size() - 4), 1, 0},
        {good + "QUJD", 1, 0},
        {good.substr(0, 11), 0, 8},  // 11 characters still carry 8 whole bytes
        {"", 0, 0},                  // empty data passes, and then does not parse
    };
    for (const auto& c : cases) {
        std::optional<std::vector<std::uint8_t>> data;
        EXPECT_EQ(DecryptToken(&ks, c.text.c_str(), data), c.status) << c.text;
        EXPECT_EQ(data.has_value(), c.status == 0) << c.text;
        if (data) {
            EXPECT_EQ(data->size(), c.length) << c.text;
        }
    }
}

TEST(Token, ParsingTable)
{
    const struct {
        std::string data;
        const char* version;
        const char* user;
        std::int32_t ctime;
    } cases[] = {
        {joined({"1.0", "jsmith", "1766275200", "", "", ""}), "1.0", "jsmith", 1766275200},
        {joined({"1.0", "u", "100", "200"}), "1.0", "u", 200},  // the last non-empty field wins
        {joined({"1.0", "u", "100", "2", "", ""}), "1.0", "u", 2},
        {joined({"1.0", "u", "12ab", ""}), "1.0", "u", 12},
        {joined({"1.0", "u", "abc", ""}), "1.0", "u", 0},  // fields kept, ctime 0
        {joined({"1.0", "u", "  -42", ""}), "1.0", "u", -42},
        {joined({"1.0", "u", "+7", ""}), "1.0", "u", 7},
        {joined({"1.0", "u", "4294967297", ""}), "1.0", "u", 1},  // wraps in 32 bits
        {joined({"1.0", "u", "2147483648", ""}), "1.0", "u", INT32_MIN},
        {joined({"1.0", ""}), "1.0", "", 0},
        {joined({std::string(9, 'v'), "u", "5"}), "vvvvvvvvv", "u", 5},  // 9 bytes fit
        {joined({std::string(10, 'v'), "u", "5"}), "", "", 0},          // 10 do not
        {joined({"1.0", std::string(255, 'u'), "5"}), "1.0", nullptr, 5},
        {joined({"1.0", std::string(256, 'u'), "5"}), "", "", 0},
        {joined({"1.0", "u", std::string(15, '1')}), "1.0", "u", 307163591},
        {joined({"1.0", "u", std::string(16, '1')}), "", "", 0},
        {joined({"1.0", "u", "5", std::string(16, '1')}), "", "", 0},  // a later field overflows too
        {"", "", "", 0},
    };
    for (const auto& c : cases) {
        const auto data = bytes_of(c.data);
        const TokenData t = GetToken(data.size(), data.data(), nullptr);
        EXPECT_STREQ(t.version, c.version) << to_hex(data);
        EXPECT_STREQ(t.user, c.user ? c.user : std::string(255, 'u').c_str()) << to_hex(data);
        EXPECT_EQ(t.ctime, c.ctime) << to_hex(data);
    }
    // Only the given number of bytes is read.
    const auto data = bytes_of(joined({"1.0", "u", "12345"}));
    EXPECT_EQ(GetToken(8, data.data(), nullptr).ctime, 12);
    EXPECT_EQ(GetToken(0, data.data(), nullptr).ctime, 0);
    EXPECT_EQ(GetToken(5, nullptr, nullptr).ctime, 0);
}

TEST(Token, ParsingLogLines)
{
    captured_log log;
    const auto good = bytes_of(joined({"1.0", "jsmith", "1766275200", ""}));
    const auto letters = bytes_of(joined({"1.0", "u", "abc", ""}));
    GetToken(good.size(), good.data(), &log.log);
    GetToken(letters.size(), letters.data(), &log.log);
    GetToken(0, nullptr, &log.log);
    diag_log off = diag_log_off();
    GetToken(good.size(), good.data(), &off);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"the token data is version=1.0 user=jsmith ctime=1766275200",
                                                        "Token data could not be parsed.",
                                                        "Token data could not be parsed."}));
}

// A seal that happens to cover fewer bytes than "2.0" and its zero: the
// decoded text begins "2.0\0" only because the seal's first byte is zero.
// Such a token is read as sealed, and must be refused without reading
// past its bytes.
TEST(SealedToken, SealOverFewerBytesThanTheVersionIsMalformed)
{
    for (int k = 0;; ++k) {
        const std::uint8_t key[24] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)};
        const sha256_digest seal_key = token_seal_key(key, sizeof key);
        const sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), "2.0", 3);
        if (seal[0] != 0) {
            ASSERT_LT(k, 65535) << "no key among 65536 gives a seal that begins with a zero byte";
            continue;
        }
        std::vector<std::uint8_t> decoded = {'2', '.', '0'};
        decoded.insert(decoded.end(), seal.begin(), seal.begin() + TOKEN_SEAL_SIZE);
        ASSERT_TRUE(token_is_sealed(decoded.size(), decoded.data()));
        std::vector<std::uint8_t> message;
        EXPECT_EQ(OpenSealedToken(seal_key, decoded.size(), decoded.data(), message), SEALED_MALFORMED);
        EXPECT_TRUE(message.empty());
        return;
    }
}

}  // namespace
