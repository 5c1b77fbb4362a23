#include "token.h"

#include "ct_probe.h"
#include "decimal.h"
#include "mime64_new.h"
#include "module_log_lines.h"
#include "wipe.h"

#include <climits>
#include <cstring>

std::vector<std::uint8_t> BuildTokenPlaintext(const char* version, const char* user, const char* time_text)
{
    std::vector<std::uint8_t> plain;
    plain.reserve(std::strlen(version) + std::strlen(user) + std::strlen(time_text) + 3);
    for (const char* field : {version, user, time_text}) {
        plain.insert(plain.end(), field, field + std::strlen(field));
        plain.push_back(0);
    }
    return plain;
}

std::optional<std::vector<std::uint8_t>> PadToBlock(std::size_t length, const std::uint8_t* data)
{
    if (length % 8 == 0)
        return std::nullopt;
    std::vector<std::uint8_t> filled(data, data + length);
    filled.resize(length + (8 - length % 8), 0);
    return filled;
}

int EncryptToken(const des_key_schedule* schedule, std::size_t length, const std::uint8_t* plaintext,
                 std::string& text)
{
    const std::optional<std::vector<std::uint8_t>> filled = PadToBlock(length, plaintext);
    const std::uint8_t* source = filled ? filled->data() : plaintext;
    const std::size_t padded = filled ? filled->size() : length;
    std::vector<std::uint8_t> cipher(padded);
    std::size_t encode_length = 0;
    int status = 1;
    if (schedule) {
        des_crypt(DES_ENCRYPT, schedule, nullptr, source, cipher.data(), padded);
        encode_length = padded;
        status = 0;
    }
    text = b64_encode(cipher.data(), encode_length);
    return status;
}

std::string IssueToken(const des_key_schedule* schedule, const char* version, const char* user,
                       const char* time_text)
{
    const std::vector<std::uint8_t> plain = BuildTokenPlaintext(version, user, time_text);
    std::string text;
    EncryptToken(schedule, plain.size(), plain.data(), text);
    return text;
}

int DecipherToken(const des_key_schedule* schedule, std::size_t length, const std::uint8_t* decoded,
                  std::optional<std::vector<std::uint8_t>>& data)
{
    if (!schedule || length % 8 != 0)
        return 1;
    std::vector<std::uint8_t> plain(length);
    des_crypt(DES_DECRYPT, schedule, nullptr, decoded, plain.data(), length);
    data = std::move(plain);
    return 0;
}

int DecryptToken(const des_key_schedule* schedule, const char* text, std::optional<std::vector<std::uint8_t>>& data)
{
    std::vector<std::uint8_t> decoded;
    int count = 0;
    b64_decode(text, std::strlen(text), decoded, count);
    return DecipherToken(schedule, decoded.size(), decoded.data(), data);
}

TokenData GetToken(std::size_t length, const std::uint8_t* data, diag_log* log)
{
    TokenData token{};
    char time_text[TOKEN_TIME_TEXT_SIZE] = {0};
    if (data) {
        char* const fields[3] = {token.version, token.user, time_text};
        const std::size_t capacity[3] = {TOKEN_VERSION_SIZE, TOKEN_USER_SIZE, TOKEN_TIME_TEXT_SIZE};
        std::size_t field = 0, position = 0;
        bool overflow = false;
        for (std::size_t i = 0; i < length && !overflow; ++i) {
            if (data[i] == 0) {
                ++field;
                position = 0;
                continue;
            }
            const std::size_t f = field < 2 ? field : 2;
            // Room is needed for the byte and the zero stored after it.
            if (position + 1 >= capacity[f]) {
                overflow = true;
                break;
            }
            fields[f][position] = static_cast<char>(data[i]);
            fields[f][position + 1] = 0;
            ++position;
        }
        if (overflow) {
            token = TokenData{};
            time_text[0] = 0;
        }
        token.ctime = parse_decimal32(time_text);
    }
    if (token.ctime != 0)
        diag_log_line(log, MODULE_LOG_GET_TOKEN, MODULE_LINE_TOKEN_DATA, log_value(token.version).c_str(),
                      log_value(token.user).c_str(), static_cast<int>(token.ctime));
    else
        diag_log_line(log, MODULE_LOG_GET_TOKEN, MODULE_LINE_NOT_PARSED);
    return token;
}

sha256_digest token_seal_key(const std::uint8_t* key, std::size_t length)
{
    static const char label[] = "tarvolin token 2.0";
    return hmac_sha256(key, length, label, sizeof label - 1);
}

std::string IssueSealedToken(const sha256_digest& seal_key, const char* user, const char* time_text)
{
    std::vector<std::uint8_t> token = BuildTokenPlaintext(token_facts(TOKEN_FORMAT_2_0).version, user, time_text);
    const sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), token.data(), token.size());
    token.insert(token.end(), seal.begin(), seal.begin() + TOKEN_SEAL_SIZE);
    return b64_encode(token.data(), token.size());
}

namespace {

// "%d" of a signed 32-bit number: "0", or an optional "-" and 1 to 10
// digits without a leading zero, within range.
bool canonical_decimal32(const std::uint8_t* text, std::size_t length)
{
    std::size_t i = length && text[0] == '-' ? 1 : 0;
    const std::size_t digits = length - i;
    if (digits == 0 || digits > 10 || (text[i] == '0' && (digits > 1 || i == 1)))
        return false;
    std::int64_t value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value >= INT32_MIN : value <= INT32_MAX;
}

// M of a sealed or signed token, `m` bytes: version, NUL, user, NUL, time,
// NUL. The version's zero is at 3, and the shortest M (no user, a one-digit
// time) has 7 bytes. The seal or signature may cover fewer: the version and
// its zero can stand in their own bytes.
bool message_well_formed(const std::uint8_t* message, std::size_t m)
{
    if (m < 7)
        return false;
    const std::uint8_t* user = message + 4;
    const std::uint8_t* user_end = static_cast<const std::uint8_t*>(std::memchr(user, 0, m - 4));
    if (!user_end || user_end == message + m - 1 || user_end - user >= TOKEN_USER_SIZE)
        return false;
    const std::uint8_t* time = user_end + 1;
    const std::size_t time_length = static_cast<std::size_t>(message + m - 1 - time);
    return message[m - 1] == 0 && !std::memchr(time, 0, time_length) && canonical_decimal32(time, time_length);
}

}  // namespace

void token_seal_prepare(seal_key_states* states, const sha256_digest& seal_key)
{
    states->key = seal_key;
    hmac_sha256_prepare(&states->hmac, seal_key.data(), seal_key.size());
}

sealed_status OpenSealedTokenPrepared(const seal_key_states& states, std::size_t length, const std::uint8_t* decoded,
                                      std::vector<std::uint8_t>& message)
{
    if (token_bytes_format(length, decoded) != TOKEN_FORMAT_2_0)
        return SEALED_BROKEN;
    const std::size_t m = length - TOKEN_SEAL_SIZE;
    sha256_digest seal = hmac_sha256_prepared(states.hmac, decoded, m);
    bool holds = equal_constant_time(seal.data(), decoded + m, TOKEN_SEAL_SIZE);
    // The right seal of a token that fails is a forgery ready made: wiped.
    crypto_wipe(seal.data(), seal.size());
    CT_PROBE_PUBLIC(&holds, sizeof holds);  // the verdict is public, the seal it was made from is not
    if (!holds)
        return SEALED_BROKEN;
    if (!message_well_formed(decoded, m))
        return SEALED_MALFORMED;
    message.assign(decoded, decoded + m);
    return SEALED_OK;
}

sealed_status OpenSealedToken(const sha256_digest& seal_key, std::size_t length, const std::uint8_t* decoded,
                              std::vector<std::uint8_t>& message)
{
    seal_key_states states;
    token_seal_prepare(&states, seal_key);
    const sealed_status opened = OpenSealedTokenPrepared(states, length, decoded, message);
    crypto_wipe(&states, sizeof states);
    return opened;
}

bool token_text_canonical(const char* text, std::size_t length, const std::uint8_t* decoded)
{
    return b64_is_encoding_of(text, decoded, length);
}

signed_status OpenSignedToken(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], std::size_t length,
                              const std::uint8_t* decoded, std::vector<std::uint8_t>& message)
{
    if (token_bytes_format(length, decoded) != TOKEN_FORMAT_3_0)
        return SIGNED_BAD_SIGNATURE;
    const std::size_t m = length - TOKEN_SIGNATURE_SIZE;
    if (!ed25519_verify(public_key, decoded, m, decoded + m))
        return SIGNED_BAD_SIGNATURE;
    if (!message_well_formed(decoded, m))
        return SIGNED_MALFORMED;
    message.assign(decoded, decoded + m);
    return SIGNED_OK;
}

token_format token_bytes_format(std::size_t length, const std::uint8_t* decoded)
{
    for (const token_format_facts& facts : TOKEN_FORMATS) {
        // The version and its zero byte, and more than the seal or signature.
        const std::size_t named = std::strlen(facts.version) + 1;
        if (facts.tag_size && length > facts.tag_size && length >= named &&
            std::memcmp(decoded, facts.version, named) == 0)
            return facts.format;
    }
    return TOKEN_FORMAT_1_0;
}

token_view token_view_of(const char* text)
{
    token_view view{{}, false, TOKEN_FORMAT_1_0};
    int count = 0;
    b64_decode(text, std::strlen(text), view.decoded, count);
    view.as_issued = token_text_canonical(text, view.decoded.size(), view.decoded.data());
    view.format = token_bytes_format(view.decoded.size(), view.decoded.data());
    switch (view.format) {
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
        break;
    case TOKEN_FORMAT_3_0:
        // Gateways read every text as 1.0 before 3.0 came; only the text
        // an issuer writes is read as 3.0, so that no other text changes
        // its verdict.
        if (!view.as_issued)
            view.format = TOKEN_FORMAT_1_0;
        break;
    }
    return view;
}
