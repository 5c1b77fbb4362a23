// The login token: layout, fill, cipher, text form and parsing.
#include "decimal.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace

// ---- The sealed token, version 2.0 ----

namespace {

const std::vector<std::uint8_t> SEAL_KEY_BYTES = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
const std::vector<std::uint8_t> OTHER_KEY_BYTES = from_hex("fedcba9876543210fedcba9876543210fedcba9876543210");

sha256_digest seal_key_of(const std::vector<std::uint8_t>& key)
{
    return token_seal_key(key.data(), key.size());
}

// M followed by the first 16 bytes of its HMAC under `seal_key`: a valid
// seal over whatever M holds.
std::vector<std::uint8_t> sealed_over(const std::string& m, const sha256_digest& seal_key)
{
    std::vector<std::uint8_t> token = bytes_of(m);
    const sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), m.data(), m.size());
    token.insert(token.end(), seal.begin(), seal.begin() + TOKEN_SEAL_SIZE);
    return token;
}

std::vector<std::uint8_t> decoded_text(const std::string& text)
{
    std::vector<std::uint8_t> out;
    int count = 0;
    b64_decode(text.data(), text.size(), out, count);
    return out;
}

sealed_status open_sealed(const sha256_digest& seal_key, const std::vector<std::uint8_t>& token,
                   std::vector<std::uint8_t>* message = nullptr)
{
    std::vector<std::uint8_t> own;
    return OpenSealedToken(seal_key, token.size(), token.data(), message ? *message : own);
}

}  // namespace

TEST(SealedToken, RoundTripGivesTheFieldsBack)
{
    const sha256_digest key = seal_key_of(SEAL_KEY_BYTES);
    const struct {
        std::string user, time;
    } cases[] = {{"jsmith", "1766275200"}, {"", "1766275200"}, {std::string(157, 'u'), "1766275200"},
                 {std::string(255, 'u'), "1766275200"}, {"a", "2147483647"}, {"a", "-2147483648"}, {"a", "7"}};
    for (const auto& c : cases) {
        const std::string text = IssueSealedToken(key, c.user.c_str(), c.time.c_str());
        const std::string m = joined({"2.0", c.user, c.time, ""});
        const std::vector<std::uint8_t> token = decoded_text(text);
        ASSERT_EQ(token, sealed_over(m, key)) << c.user.size() << " " << c.time;
        EXPECT_EQ(text.size(), (m.size() + TOKEN_SEAL_SIZE + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_not_of(mime64_alphabet + std::string("=")), std::string::npos) << text;
        EXPECT_EQ(token_bytes_format(token.size(), token.data()), TOKEN_FORMAT_2_0);
        std::vector<std::uint8_t> message;
        ASSERT_EQ(open_sealed(key, token, &message), SEALED_OK) << c.user.size() << " " << c.time;
        EXPECT_EQ(message, bytes_of(m));
        const TokenData t = GetToken(message.size(), message.data(), nullptr);
        EXPECT_STREQ(t.version, "2.0");
        EXPECT_EQ(std::string(t.user), c.user);
        EXPECT_EQ(t.ctime, parse_decimal32(c.time.c_str()));
    }
    // No randomness: the same second gives the same text, the next one another.
    EXPECT_EQ(IssueSealedToken(key, "jsmith", "1766275200"), IssueSealedToken(key, "jsmith", "1766275200"));
    EXPECT_NE(IssueSealedToken(key, "jsmith", "1766275200"), IssueSealedToken(key, "jsmith", "1766275201"));
}

TEST(SealedToken, AnyChangeBreaksTheSeal)
{
    const sha256_digest key = seal_key_of(SEAL_KEY_BYTES);
    const std::vector<std::uint8_t> good = decoded_text(IssueSealedToken(key, "jsmith", "1766275200"));
    ASSERT_EQ(open_sealed(key, good), SEALED_OK);
    // Every byte of M and of the seal, each bit and the whole byte.
    for (std::size_t i = 0; i < good.size(); ++i)
        for (const std::uint8_t flip : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xff}) {
            std::vector<std::uint8_t> changed = good;
            changed[i] ^= flip;
            EXPECT_EQ(open_sealed(key, changed), SEALED_BROKEN) << "byte " << i << " ^ " << int(flip);
        }
    // Cut short by any number of bytes, or lengthened by one.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(open_sealed(key, cut), SEALED_BROKEN) << n << " bytes";
    }
    for (const std::uint8_t extra : {0x00, 0x41}) {
        std::vector<std::uint8_t> longer = good;
        longer.push_back(extra);
        EXPECT_EQ(open_sealed(key, longer), SEALED_BROKEN) << "one more byte " << int(extra);
    }
    // Made under another key, and the seal key must not be the key itself.
    EXPECT_EQ(open_sealed(seal_key_of(OTHER_KEY_BYTES), good), SEALED_BROKEN);
    EXPECT_EQ(open_sealed(key, decoded_text(IssueSealedToken(seal_key_of(OTHER_KEY_BYTES), "jsmith", "1766275200"))),
              SEALED_BROKEN);
    sha256_digest raw{};
    std::copy(SEAL_KEY_BYTES.begin(), SEAL_KEY_BYTES.end(), raw.begin());
    EXPECT_EQ(open_sealed(raw, good), SEALED_BROKEN);
}

TEST(SealedToken, ValidSealOverMalformedFields)
{
    const sha256_digest key = seal_key_of(SEAL_KEY_BYTES);
    const struct {
        const char* name;
        std::string m;
        sealed_status want;
    } cases[] = {
        {"well formed", joined({"2.0", "u", "1766275200", ""}), SEALED_OK},
        {"time 0", joined({"2.0", "u", "0", ""}), SEALED_OK},
        {"largest time", joined({"2.0", "u", "2147483647", ""}), SEALED_OK},
        {"smallest time", joined({"2.0", "u", "-2147483648", ""}), SEALED_OK},
        {"255-byte user", joined({"2.0", std::string(255, 'u'), "5", ""}), SEALED_OK},
        {"extra field", joined({"2.0", "u", "1766275200", "x", ""}), SEALED_MALFORMED},
        {"extra empty field", joined({"2.0", "u", "1766275200", "", ""}), SEALED_MALFORMED},
        {"missing last zero", joined({"2.0", "u", "1766275200"}), SEALED_MALFORMED},
        {"time +5", joined({"2.0", "u", "+5", ""}), SEALED_MALFORMED},
        {"time 007", joined({"2.0", "u", "007", ""}), SEALED_MALFORMED},
        {"time -0", joined({"2.0", "u", "-0", ""}), SEALED_MALFORMED},
        {"time -", joined({"2.0", "u", "-", ""}), SEALED_MALFORMED},
        {"time with a space", joined({"2.0", "u", " 5", ""}), SEALED_MALFORMED},
        {"time of 11 digits", joined({"2.0", "u", "17662752000", ""}), SEALED_MALFORMED},
        {"time past 32 bits", joined({"2.0", "u", "2147483648", ""}), SEALED_MALFORMED},
        {"time below 32 bits", joined({"2.0", "u", "-2147483649", ""}), SEALED_MALFORMED},
        {"time 12ab", joined({"2.0", "u", "12ab", ""}), SEALED_MALFORMED},
        {"time of letters", joined({"2.0", "u", "abc", ""}), SEALED_MALFORMED},
        {"empty time", joined({"2.0", "u", "", ""}), SEALED_MALFORMED},
        {"no time field", joined({"2.0", "u", ""}), SEALED_MALFORMED},
        {"user without its zero", joined({"2.0", "u"}), SEALED_MALFORMED},
        {"version alone", joined({"2.0", ""}), SEALED_MALFORMED},
        {"256-byte user", joined({"2.0", std::string(256, 'u'), "5", ""}), SEALED_MALFORMED},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> token = sealed_over(c.m, key);
        ASSERT_EQ(token_bytes_format(token.size(), token.data()), TOKEN_FORMAT_2_0) << c.name;
        std::vector<std::uint8_t> message = {0xde, 0xad};
        EXPECT_EQ(open_sealed(key, token, &message), c.want) << c.name;
        if (c.want == SEALED_OK) {
            EXPECT_EQ(message, bytes_of(c.m)) << c.name;
        }
        // The seal itself holds: under another key each one is broken.
        EXPECT_EQ(open_sealed(seal_key_of(OTHER_KEY_BYTES), token), SEALED_BROKEN) << c.name;
    }
}

TEST(SealedToken, SealOverFewerBytesThanTheVersionField)
{
    // For one key in 256 the seal over "2.0" alone begins with a zero byte,
    // so that M and its seal together begin with "2.0" and a zero, and are
    // read as sealed. Such an M holds no fields at all. Find such a key, with
    // no zero byte in the rest of the seal, so that a search for the user's
    // end inside it would run past the 19 bytes.
    std::vector<std::uint8_t> key = SEAL_KEY_BYTES;
    std::vector<std::uint8_t> token;
    for (std::uint32_t n = 0; n < (1u << 16) && token.empty(); ++n) {
        key[20] = static_cast<std::uint8_t>(n);
        key[21] = static_cast<std::uint8_t>(n >> 8);
        const std::vector<std::uint8_t> candidate = sealed_over("2.0", seal_key_of(key));
        if (candidate[3] == 0 && std::count(candidate.begin() + 4, candidate.end(), 0) == 0)
            token = candidate;
    }
    ASSERT_EQ(token.size(), 3u + TOKEN_SEAL_SIZE);
    ASSERT_EQ(token_bytes_format(token.size(), token.data()), TOKEN_FORMAT_2_0);
    std::vector<std::uint8_t> message;
    EXPECT_EQ(open_sealed(seal_key_of(key), token, &message), SEALED_MALFORMED);
    EXPECT_TRUE(message.empty());
}
