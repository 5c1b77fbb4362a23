#include "fuzz_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

const char REF_ALPHABET[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
const char REF_STANDARD_ALPHABET[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes 7ff65e71d24448e0 2025ef7e52be9d05 2d617119087685ba: three different
// keys, and a text that holds both "+" and "-".
const char FUZZ_KEY_TEXT[] = "f-ZecdJESOAgJe9+Ur6dBS1hcRkIdoW6";
const std::uint8_t FUZZ_KEY[24] = {0x7f, 0xf6, 0x5e, 0x71, 0xd2, 0x44, 0x48, 0xe0, 0x20, 0x25, 0xef, 0x7e,
                                   0x52, 0xbe, 0x9d, 0x05, 0x2d, 0x61, 0x71, 0x19, 0x08, 0x76, 0x85, 0xba};

void fuzz_fail(const char* check, const std::string& detail)
{
    std::fprintf(stderr, "\n==== ORACLE MISMATCH: %s\n%s\n", check, detail.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

std::string fuzz_show(const std::string& data)
{
    std::string out = "\"";
    for (unsigned char b : data) {
        char shown[5] = {static_cast<char>(b), 0};
        if (b == '"' || b == '\\')
            std::snprintf(shown, sizeof shown, "\\%c", b);
        else if (b < 32 || b >= 127)
            std::snprintf(shown, sizeof shown, "\\x%02x", static_cast<unsigned>(b));
        out += shown;
    }
    return out + "\"";
}

std::string fuzz_show(const bytes& data)
{
    return fuzz_show(std::string(data.begin(), data.end()));
}

ref_decoded ref_b64_decode(const char* alphabet, const std::uint8_t* text, std::size_t length)
{
    ref_decoded r{{}, 0};
    if (length == 0)
        return r;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t values = 0;
    bool value_at_end = false;
    for (std::size_t i = 0; i < length && text[i] != '='; ++i) {
        const void* hit = text[i] ? std::memchr(alphabet, text[i], 64) : nullptr;
        if (!hit)
            continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(static_cast<const char*>(hit) - alphabet);
        bits += 6;
        ++values;
        value_at_end = i + 1 == length;
        if (bits >= 8) {
            bits -= 8;
            r.data.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
        acc &= (1u << bits) - 1;
    }
    // Only a text whose last character completed a group of four ends without
    // starting another group.
    r.flag = values > 0 && values % 4 == 0 && value_at_end ? 0 : 1;
    return r;
}

std::string ref_b64_encode(const std::uint8_t* data, std::size_t length, char c63)
{
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data, static_cast<int>(length));
    text.resize(static_cast<std::size_t>(n));
    for (char& c : text)
        if (c == '/')
            c = c63;
    return text;
}

bytes ossl_tdes_ecb(bool encrypt, const std::uint8_t key[24], const std::uint8_t* data, std::size_t length)
{
    bytes out(length + 8);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, data, static_cast<int>(length)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<std::size_t>(n1 + n2) != length)
        fuzz_fail("OpenSSL DES-EDE3-ECB", "the reference cipher itself failed");
    out.resize(length);
    return out;
}

bytes ref_zero_fill(bytes data)
{
    data.resize((data.size() + 7) / 8 * 8, 0);
    return data;
}

std::string ref_token_text(const std::uint8_t key[24], const std::string& version, const std::string& user,
                           const std::string& time_text)
{
    std::string plain = version;
    plain += '\0';
    plain += user;
    plain += '\0';
    plain += time_text;
    plain += '\0';
    const bytes filled = ref_zero_fill(bytes(plain.begin(), plain.end()));
    const bytes cipher = ossl_tdes_ecb(true, key, filled.data(), filled.size());
    return ref_b64_encode(cipher.data(), cipher.size());
}

bytes ossl_sha256(const std::uint8_t* data, std::size_t length)
{
    bytes out(32);
    unsigned n = 0;
    static const std::uint8_t none = 0;
    if (EVP_Digest(length ? data : &none, length, out.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32)
        fuzz_fail("OpenSSL SHA-256", "the reference digest itself failed");
    return out;
}

bytes ossl_hmac_sha256(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data,
                       std::size_t length)
{
    bytes out(32);
    unsigned n = 0;
    // OpenSSL takes no null pointers, even for nothing.
    static const std::uint8_t none = 0;
    if (!HMAC(EVP_sha256(), key_length ? key : &none, static_cast<int>(key_length), length ? data : &none, length,
              out.data(), &n) ||
        n != 32)
        fuzz_fail("OpenSSL HMAC-SHA-256", "the reference MAC itself failed");
    return out;
}

bytes ref_seal_key(const std::uint8_t key[24])
{
    static const char label[] = "tarvolin token 2.0";
    return ossl_hmac_sha256(key, 24, reinterpret_cast<const std::uint8_t*>(label), sizeof label - 1);
}

std::string ref_sealed_text(const std::uint8_t key[24], const std::string& version, const std::string& user,
                            const std::string& time_text)
{
    const std::string m = version + '\0' + user + '\0' + time_text + '\0';
    bytes token(m.begin(), m.end());
    const bytes k2 = ref_seal_key(key);
    const bytes seal = ossl_hmac_sha256(k2.data(), k2.size(), token.data(), token.size());
    token.insert(token.end(), seal.begin(), seal.begin() + 16);
    return ref_b64_encode(token.data(), token.size());
}

bool ref_is_sealed(const bytes& decoded)
{
    return decoded.size() > 16 && std::string(decoded.begin(), decoded.begin() + 4) == std::string("2.0\0", 4);
}

namespace {

// Whether `text` is what "%d" writes for some signed 32-bit number.
bool ref_printed_int32(const std::string& text)
{
    if (text.empty() || text.size() > 11)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-'))
            return false;
    if (text == "-")
        return false;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= INT32_MIN && value <= INT32_MAX && std::to_string(value) == text;
}

}  // namespace

ref_seal ref_open_sealed(const std::uint8_t key[24], const bytes& decoded, bytes* message)
{
    if (!ref_is_sealed(decoded))
        return REF_SEAL_BROKEN;
    const bytes m(decoded.begin(), decoded.end() - 16);
    const bytes k2 = ref_seal_key(key);
    const bytes seal = ossl_hmac_sha256(k2.data(), k2.size(), m.data(), m.size());
    if (!std::equal(seal.begin(), seal.begin() + 16, decoded.end() - 16))
        return REF_SEAL_BROKEN;
    if (message)
        *message = m;
    std::vector<std::string> fields(1);
    for (std::uint8_t b : m) {
        if (b == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(b);
    }
    const bool well_formed = fields.size() == 4 && fields[0] == "2.0" && fields[1].size() <= 255 &&
                             ref_printed_int32(fields[2]) && fields[3].empty();
    return well_formed ? REF_SEAL_OK : REF_SEAL_MALFORMED;
}

std::size_t ref_decimal_start(const std::string& text, bool* negative)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        *negative = text[i++] == '-';
    return i;
}

std::int32_t ref_decimal32(const std::string& text)
{
    bool negative = false;
    std::size_t i = ref_decimal_start(text, &negative);
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFFFFFu;
    if (negative)
        value = (0x100000000u - value) & 0xFFFFFFFFu;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

ref_token ref_parse_token(const std::uint8_t* data, std::size_t length)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    ref_token t;
    std::memset(&t, 0, sizeof t);
    bool too_long = fields[0].size() > 9 || (fields.size() > 1 && fields[1].size() > 255);
    std::string time_text;
    for (std::size_t f = 2; f < fields.size(); ++f) {
        too_long = too_long || fields[f].size() > 15;
        if (!fields[f].empty())
            time_text = fields[f];
    }
    if (too_long)
        return t;
    std::memcpy(t.version, fields[0].data(), fields[0].size());
    if (fields.size() > 1)
        std::memcpy(t.user, fields[1].data(), fields[1].size());
    t.ctime = ref_decimal32(time_text);
    return t;
}

std::optional<std::string> ref_cp1252(const std::u16string& wide, std::size_t limit, bool* used_default)
{
    // Code page 1252 at 0x80..0x9F; 0 marks the five unassigned positions,
    // which carry the C1 control of the same number.
    static const char16_t high[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                      0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    *used_default = false;
    std::string out;
    for (std::size_t i = 0; i < wide.size() && wide[i] != 0; ++i) {
        const char16_t c = wide[i];
        int byte = -1;
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
            byte = c;
        for (int k = 0; k < 32 && byte < 0; ++k)
            if (high[k] == c || (high[k] == 0 && c == 0x80 + k))
                byte = 0x80 + k;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
            ++i;  // the pair is one character, outside the code page
        if (byte < 0)
            *used_default = true;
        out += static_cast<char>(byte < 0 ? '?' : byte);
    }
    if (out.size() + 1 > limit)
        return std::nullopt;
    return out;
}

std::u16string fuzz_wide(const std::string& piece)
{
    std::u16string wide;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(piece[i]);
        if (b == 0xFF && i + 2 < piece.size()) {
            wide += static_cast<char16_t>(static_cast<unsigned char>(piece[i + 1]) |
                                          static_cast<unsigned char>(piece[i + 2]) << 8);
            i += 2;
        } else {
            wide += static_cast<char16_t>(b);
        }
    }
    return wide;
}

namespace {

std::string scratch;

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void remove_scratch()
{
    if (!scratch.empty())
        ::nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

std::string fuzz_scratch_dir()
{
    if (scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvolin-fuzz-XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            fuzz_fail("mkdtemp", pattern + ": " + std::strerror(errno));
        scratch = pattern;
        std::atexit(remove_scratch);
    }
    return scratch;
}

void fuzz_write_file(const std::string& path, const std::string& content)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(content.data(), 1, content.size(), f) == content.size();
    if (!f || std::fclose(f) != 0 || !ok)
        fuzz_fail("write a scratch file", path + ": " + std::strerror(errno));
}

void fuzz_replace_file(const std::string& path, const std::string& content)
{
    const std::string temp = path + ".new" + std::to_string(::getpid());
    fuzz_write_file(temp, content);
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        fuzz_fail("rename a scratch file", path + ": " + std::strerror(errno));
}

std::string fuzz_read_file(const std::string& path)
{
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return content;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        content.append(chunk, n);
    std::fclose(f);
    return content;
}

void fuzz_remove(const std::string& path)
{
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        fuzz_fail("remove a scratch file", path + ": " + std::strerror(errno));
}

void fuzz_make_dirs(const std::string& path)
{
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST)
                fuzz_fail("mkdir", path.substr(0, i) + ": " + std::strerror(errno));
}

std::string ref_log_value(const std::string& value)
{
    // Runs of bytes that stand as they are (32 to 126, and 128 up), each
    // control byte after them shown by printf's upper-case hex.
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const int b = i < value.size() ? static_cast<unsigned char>(value[i]) : -1;
        if (b >= 0x20 && b != 0x7F)
            continue;
        out.append(value, start, i - start);
        if (b >= 0) {
            char shown[5];
            std::snprintf(shown, sizeof shown, "\\x%02X", static_cast<unsigned>(b));
            out += shown;
        }
        start = i + 1;
    }
    return out;
}

std::vector<std::string> ref_stamps(std::time_t from, std::time_t to)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> stamps;
    for (std::time_t t = from; t <= to; ++t) {
        std::tm tm{};
        if (!::localtime_r(&t, &tm))
            fuzz_fail("localtime_r", std::to_string(static_cast<long long>(t)));
        char text[64];
        std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday], months[tm.tm_mon],
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
        stamps.push_back(text);
    }
    return stamps;
}

std::vector<std::string> fuzz_log_lines(const std::string& log, const std::vector<std::string>& stamps)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < log.size()) {
        const std::size_t end = log.find("\r\n", from);
        FUZZ_CHECK(end != std::string::npos, "log ends inside a line: " + fuzz_show(log.substr(from)));
        const std::string line = log.substr(from, end - from);
        for (char c : line) {
            const unsigned char b = static_cast<unsigned char>(c);
            FUZZ_CHECK(b >= 32 && b != 127, "control byte inside a log line: " + fuzz_show(line));
        }
        FUZZ_CHECK(line.size() >= 27 && line[0] == '[' && line[25] == ']' && line[26] == ' ',
                   "log line without its stamp: " + fuzz_show(line));
        bool known = false;
        for (const std::string& s : stamps)
            known = known || line.compare(1, 24, s) == 0;
        FUZZ_CHECK(known, "log stamp is not the local time of the call: " + fuzz_show(line));
        lines.push_back(line.substr(27));
        from = end + 2;
    }
    return lines;
}

void fuzz_check_lines(const char* what, const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got == want)
        return;
    std::string detail = std::string(what) + "\n-- logged:\n";
    for (const std::string& line : got)
        detail += "  " + fuzz_show(line) + "\n";
    detail += "-- expected:\n";
    for (const std::string& line : want)
        detail += "  " + fuzz_show(line) + "\n";
    fuzz_fail("log lines", detail);
}

const std::string& fuzz_fixture(const char* name)
{
    static std::map<std::string, std::string> read;
    const auto known = read.find(name);
    if (known != read.end())
        return known->second;
    const std::string path = std::string(TARVOLIN_FIXTURES_DIR) + "/" + name;
    const std::string text = fuzz_read_file(path);
    if (text.empty())
        fuzz_fail("read a fixture", path + " is missing or empty");
    return read[name] = text;
}

std::string fuzz_fill(const std::string& text, const fuzz_values& values)
{
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find('{', at);
        if (open == std::string::npos)
            return out + text.substr(at);
        std::size_t close = open + 1;
        while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) || text[close] == '_'))
            ++close;
        out += text.substr(at, open - at);
        if (close == open + 1 || close == text.size() || text[close] != '}') {
            out += '{';
            at = open + 1;
            continue;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto given = std::find_if(values.begin(), values.end(),
                                        [&](const std::pair<std::string, std::string>& v) { return v.first == name; });
        if (given == values.end())
            fuzz_fail("fill a fixture", "no value for {" + name + "} in " + fuzz_show(text));
        out += given->second;
        at = close + 1;
    }
}

std::string fuzz_module_line(const char* name, const fuzz_values& values)
{
    const std::string& lines = fuzz_fixture("module_log_lines.txt");
    const std::string key = std::string(name) + "\t[{stamp}] ";
    std::size_t at = 0;
    while (at < lines.size() && lines.compare(at, key.size(), key) != 0) {
        at = lines.find("\r\n", at);
        at = at == std::string::npos ? lines.size() : at + 2;
    }
    if (at == lines.size())
        fuzz_fail("fill a fixture", std::string("module_log_lines.txt has no line ") + name);
    const std::size_t from = at + key.size();
    return fuzz_fill(lines.substr(from, lines.find("\r\n", from) - from), values);
}
