// The token reader, and the issuer beside it, under a fixed key. The input
// serves three ways:
//  - as a token text: DecryptToken must decode it as the reference decoder
//    does and decipher it as OpenSSL does, or refuse a length that is not a
//    multiple of 8 and leave the data alone; token_view_of must give the
//    same bytes, whether the text is their encoding, and the format the
//    rule reads them in;
//  - as plaintext bytes, enciphered by OpenSSL: DecryptToken must give them
//    back, and GetToken must give the reference parse of them and of the
//    input as it stands, with the log line that goes with it;
//  - split at zero bytes into version, user and time: IssueToken must give
//    the token text that OpenSSL and the reference encoder give, and
//    IssueSealedToken the 2.0 text sealed by OpenSSL's HMAC;
//  - as 2.0 token bytes (decoded from the text, as they stand, and as M
//    with its seal made by OpenSSL's HMAC, once as it stands and once after
//    "2.0" and a zero): token_bytes_format and OpenSealedToken must decide as
//    the rule does, and give M back exactly when the seal holds and M is
//    well formed.
#include "fuzz_support.h"
#include "diag_log.h"
#include "token.h"

#include <cstring>

namespace {

des_key_schedule schedule;
sha256_digest seal_key;
std::string log_path;

const char* seal_name(int status)
{
    return status == 0 ? "ok" : status == 1 ? "broken" : status == 2 ? "malformed" : "?";
}

// The format that decoded bytes name, by the rule: 2.0 (ref_is_sealed), 3.0
// for more than 64 bytes that begin with "3.0" and a zero byte, else 1.0.
token_format ref_format(const bytes& decoded)
{
    if (ref_is_sealed(decoded))
        return TOKEN_FORMAT_2_0;
    if (decoded.size() > 64 && std::string(decoded.begin(), decoded.begin() + 4) == std::string("3.0\0", 4))
        return TOKEN_FORMAT_3_0;
    return TOKEN_FORMAT_1_0;
}

// token_bytes_format and OpenSealedToken over `decoded`, against the rule.
void check_sealed(const bytes& decoded, const char* what)
{
    const token_format format = token_bytes_format(decoded.size(), decoded.data());
    FUZZ_CHECK(format == ref_format(decoded),
               std::string(what) + " " + fuzz_show(decoded) + ": format " + std::to_string(format));
    bytes want_message;
    const ref_seal want = ref_open_sealed(FUZZ_KEY, decoded, &want_message);
    bytes got_message = {0xDE, 0xAD};
    const sealed_status got = OpenSealedToken(seal_key, decoded.size(), decoded.data(), got_message);
    const int want_status = want == REF_SEAL_OK ? SEALED_OK : want == REF_SEAL_BROKEN ? SEALED_BROKEN : SEALED_MALFORMED;
    FUZZ_CHECK(got == want_status, std::string(what) + " " + fuzz_show(decoded) + " opens " + seal_name(got) +
                                       ", want " + seal_name(want_status));
    if (got == SEALED_OK)
        FUZZ_CHECK(got_message == want_message, std::string(what) + " " + fuzz_show(decoded) + " gives M " +
                                                     fuzz_show(got_message));
}

std::string show_token(const TokenData& t)
{
    return "version " + fuzz_show(std::string(t.version, sizeof t.version)) + " user " +
           fuzz_show(std::string(t.user, sizeof t.user)) + " ctime " + std::to_string(t.ctime);
}

// GetToken over exactly `length` bytes at `data`, checked field by field
// against the reference parse, and its one log line.
void check_parse(const std::uint8_t* data, std::size_t length, const char* what)
{
    fuzz_remove(log_path);
    diag_log log = diag_log_off();
    FUZZ_CHECK(diag_log_open(&log, log_path.c_str()), log_path);
    const std::time_t from = std::time(nullptr);
    const TokenData got = GetToken(length, data, &log);
    const std::time_t to = std::time(nullptr);
    diag_log_close(&log);

    const ref_token want = data ? ref_parse_token(data, length) : ref_token{};
    const std::string input = data ? fuzz_show(bytes(data, data + length)) : "no data";
    FUZZ_CHECK(std::memcmp(got.version, want.version, sizeof want.version) == 0 &&
                   std::memcmp(got.user, want.user, sizeof want.user) == 0 && got.ctime == want.ctime,
               std::string(what) + " " + input + " parsed to " + show_token(got) + ", want version " +
                   fuzz_show(want.version) + " user " + fuzz_show(want.user) + " ctime " +
                   std::to_string(want.ctime));

    const std::vector<std::string> lines = fuzz_log_lines(fuzz_read_file(log_path), ref_stamps(from, to));
    const std::string line = want.ctime != 0
                                 ? "GetToken(): the token data is version=" + ref_log_value(want.version) +
                                       " user=" + ref_log_value(want.user) + " ctime=" + std::to_string(want.ctime)
                                 : "GetToken(): Token data could not be parsed.";
    fuzz_check_lines(what, lines, {line});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!des_set_keys(FUZZ_KEY, 3, &schedule))
        fuzz_fail("des_set_keys", "the fixed key");
    seal_key = token_seal_key(FUZZ_KEY, 24);
    const bytes want = ref_seal_key(FUZZ_KEY);
    FUZZ_CHECK(bytes(seal_key.begin(), seal_key.end()) == want, "token_seal_key of the fixed key");
    log_path = fuzz_scratch_dir() + "/token.log";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // As a token text, which ends at its first zero byte.
    {
        const std::string text = input.c_str();
        const bytes decoded =
            ref_b64_decode(REF_ALPHABET, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).data;
        const bytes sentinel = {0xDE, 0xAD};
        std::optional<bytes> got = sentinel;
        const int status = DecryptToken(&schedule, text.c_str(), got);
        if (decoded.size() % 8 != 0) {
            FUZZ_CHECK(status == 1 && got == sentinel, "token text " + fuzz_show(text) + " decodes to " +
                                                           std::to_string(decoded.size()) + " bytes, yet status " +
                                                           std::to_string(status));
        } else {
            FUZZ_CHECK(status == 0 && got, "token text " + fuzz_show(text) + ": status " + std::to_string(status));
            const bytes want = ossl_tdes_ecb(false, FUZZ_KEY, decoded.data(), decoded.size());
            FUZZ_CHECK(*got == want, "token text " + fuzz_show(text) + " deciphers to " + fuzz_show(*got) +
                                         ", want " + fuzz_show(want));
            check_parse(got->data(), got->size(), "deciphered token");
        }
        std::optional<bytes> none = sentinel;
        FUZZ_CHECK(DecryptToken(nullptr, text.c_str(), none) == 1 && none == sentinel, "no key: status 1");
        check_sealed(decoded, "decoded token text");
        // The view: a 3.0 text other than its bytes' own encoding is 1.0.
        const token_view view = token_view_of(text.c_str());
        const bool as_issued = ref_b64_encode(decoded.data(), decoded.size()) == text;
        const token_format format = ref_format(decoded) == TOKEN_FORMAT_3_0 && !as_issued ? TOKEN_FORMAT_1_0
                                                                                           : ref_format(decoded);
        FUZZ_CHECK(view.decoded == decoded && view.as_issued == as_issued && view.format == format,
                   "token text " + fuzz_show(text) + ": view " + fuzz_show(view.decoded) + " as issued " +
                       std::to_string(view.as_issued) + " format " + std::to_string(view.format));
    }

    // As 2.0 token bytes: as they stand (a seal that holds only by chance),
    // and as M with a true seal.
    check_sealed(bytes(data, data + size), "token bytes");
    for (const bool prefixed : {false, true}) {
        bytes m = prefixed ? bytes{'2', '.', '0', 0} : bytes();
        m.insert(m.end(), data, data + size);
        const bytes k2 = ref_seal_key(FUZZ_KEY);
        const bytes seal = ossl_hmac_sha256(k2.data(), k2.size(), m.data(), m.size());
        m.insert(m.end(), seal.begin(), seal.begin() + 16);
        check_sealed(m, prefixed ? "\"2.0\\0\", M and its seal" : "M and its seal");
    }

    // As plaintext: the input as it stands (no terminator after it), and
    // filled, enciphered and encoded as the issuer does.
    check_parse(data, size, "plaintext");
    {
        const bytes filled = ref_zero_fill(bytes(data, data + size));
        const bytes cipher = ossl_tdes_ecb(true, FUZZ_KEY, filled.data(), filled.size());
        const std::string text = ref_b64_encode(cipher.data(), cipher.size());
        std::optional<bytes> got;
        FUZZ_CHECK(DecryptToken(&schedule, text.c_str(), got) == 0 && got == filled,
                   "enciphered plaintext " + fuzz_show(input) + " deciphers to " +
                       (got ? fuzz_show(*got) : std::string("nothing")));
        check_parse(got->data(), got->size(), "filled plaintext");
        // The fill adds only empty fields: it never changes what is parsed.
        const TokenData raw = GetToken(size, data, nullptr);
        const TokenData zero_filled = GetToken(got->size(), got->data(), nullptr);
        FUZZ_CHECK(std::memcmp(raw.version, zero_filled.version, sizeof raw.version) == 0 &&
                       std::memcmp(raw.user, zero_filled.user, sizeof raw.user) == 0 &&
                       raw.ctime == zero_filled.ctime,
                   "the zero fill changed the parse of " + fuzz_show(input));
    }
    check_parse(nullptr, 0, "no data");

    // As the issuer's three fields.
    {
        std::string fields[3];
        std::size_t f = 0;
        for (char c : input) {
            if (c == '\0') {
                if (++f == 3)
                    break;
            } else {
                fields[f] += c;
            }
        }
        const std::string got = IssueToken(&schedule, fields[0].c_str(), fields[1].c_str(), fields[2].c_str());
        const std::string want = ref_token_text(FUZZ_KEY, fields[0], fields[1], fields[2]);
        FUZZ_CHECK(got == want, "IssueToken(" + fuzz_show(fields[0]) + ", " + fuzz_show(fields[1]) + ", " +
                                    fuzz_show(fields[2]) + "): " + got + ", want " + want);
        const std::string text_2_0 = IssueSealedToken(seal_key, fields[1].c_str(), fields[2].c_str());
        const std::string want_sealed = ref_sealed_text(FUZZ_KEY, "2.0", fields[1], fields[2]);
        FUZZ_CHECK(text_2_0 == want_sealed, "IssueSealedToken(" + fuzz_show(fields[1]) + ", " +
                                                fuzz_show(fields[2]) + "): " + text_2_0 + ", want " + want_sealed);
        std::string none = "x";
        const std::string plain = fields[0] + '\0' + fields[1] + '\0' + fields[2] + '\0';
        FUZZ_CHECK(EncryptToken(nullptr, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), none) == 1 &&
                       none.empty(),
                   "EncryptToken without a key: status 1 and an empty text");
    }
    return 0;
}
