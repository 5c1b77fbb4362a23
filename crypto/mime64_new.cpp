#include "mime64_new.h"

#include "ct_probe.h"
#include "wipe.h"

// constexpr after the extern declaration: external linkage, and usable at
// compile time to make the decoding tables.
constexpr char mime64_alphabet[ALPHABET_SIZE + 1] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
constexpr char mime64_standard_alphabet[ALPHABET_SIZE + 1] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// The decoding table is the inverse of its alphabet, made at compile time.
struct decode_table {
    std::uint8_t value[128];
};

constexpr decode_table invert(const char (&alphabet)[ALPHABET_SIZE + 1])
{
    decode_table t{};
    for (int c = 0; c < 128; ++c)
        t.value[c] = 255;
    for (int v = 0; v < ALPHABET_SIZE; ++v)
        t.value[static_cast<unsigned char>(alphabet[v])] = static_cast<std::uint8_t>(v);
    return t;
}

constexpr decode_table system_table = invert(mime64_alphabet);
constexpr decode_table standard_table = invert(mime64_standard_alphabet);

}  // namespace

// A C array cannot be initialised from a struct, so spell out the 128 entries.
#define TABLE_INIT(t) TABLE_ROW(t, 0), TABLE_ROW(t, 16), TABLE_ROW(t, 32), TABLE_ROW(t, 48), \
                      TABLE_ROW(t, 64), TABLE_ROW(t, 80), TABLE_ROW(t, 96), TABLE_ROW(t, 112)
#define TABLE_ROW(t, b) t.value[b + 0], t.value[b + 1], t.value[b + 2], t.value[b + 3], t.value[b + 4], \
                        t.value[b + 5], t.value[b + 6], t.value[b + 7], t.value[b + 8], t.value[b + 9], \
                        t.value[b + 10], t.value[b + 11], t.value[b + 12], t.value[b + 13], t.value[b + 14], \
                        t.value[b + 15]

const std::uint8_t mime64_decode_table[128] = {TABLE_INIT(system_table)};
const std::uint8_t mime64_standard_decode_table[128] = {TABLE_INIT(standard_table)};

namespace {

// The four characters of the group of bytes from `i` (at most three of the
// `length`), "=" standing for each value past the end.
void encode_group(const char* alphabet, const std::uint8_t* data, std::size_t i, std::size_t length, char* out)
{
    const unsigned b0 = data[i];
    const unsigned b1 = i + 1 < length ? data[i + 1] : 0;
    const unsigned b2 = i + 2 < length ? data[i + 2] : 0;
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = i + 1 < length ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out[3] = i + 2 < length ? alphabet[b2 & 63] : '=';
}

}  // namespace

std::string mime64_encode(const char* alphabet, const std::uint8_t* data, std::size_t length)
{
    std::string text((length + 2) / 3 * 4, '\0');
    for (std::size_t i = 0, at = 0; i < length; i += 3, at += 4)
        encode_group(alphabet, data, i, length, &text[at]);
    return text;
}

bool mime64_is_encoding_of(const char* alphabet, const char* text, const std::uint8_t* data, std::size_t length)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; i += 3, at += 4) {
        char group[4];
        encode_group(alphabet, data, i, length, group);
        // No character of a group is NUL: the text's end is a difference,
        // and nothing past it is read.
        for (int j = 0; j < 4; ++j)
            if (text[at + j] != group[j])
                return false;
    }
    return text[at] == '\0';
}

namespace {

// The decoding that every decoder shares: `kind_of(c, &value)` says what
// the character c is and, for a value, which.
template <typename KindOf>
int decode_with(KindOf kind_of, const char* text, std::size_t length, std::vector<std::uint8_t>& buffer, int& count)
{
    buffer.clear();
    buffer.reserve(length);
    count = 0;
    if (length == 0)
        return 0;
    std::size_t pos = 0;
    unsigned values = 0;
    unsigned s[4] = {0, 0, 0, 0};
    bool stop = false;
    while (!stop) {
        values = 0;
        while (values < 4) {
            if (pos >= length) {
                stop = true;
                break;
            }
            unsigned value = 0;
            const b64_kind kind = kind_of(static_cast<unsigned char>(text[pos++]), &value);
            if (kind == B64_PAD) {
                stop = true;
                break;
            }
            if (kind == B64_OTHER)
                continue;
            s[values++] = value;
        }
        if (values == 4) {
            buffer.push_back(static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4)));
            buffer.push_back(static_cast<std::uint8_t>(((s[1] & 15) << 4) | (s[2] >> 2)));
            buffer.push_back(static_cast<std::uint8_t>(((s[2] & 3) << 6) | s[3]));
            if (pos >= length)
                stop = true;
        } else {
            if (values >= 2)
                buffer.push_back(static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4)));
            if (values == 3)
                buffer.push_back(static_cast<std::uint8_t>(((s[1] & 15) << 4) | (s[2] >> 2)));
        }
    }
    count = static_cast<int>(buffer.size());
    // The last group's values, if secret, go with the call.
    crypto_wipe(s, sizeof s);
    return values < 4 ? 1 : 0;
}

// All ones when lo <= c <= hi, else zero, for c, lo and hi below 256: by
// the sign bits of two differences, with no comparison that could branch.
std::uint32_t in_range(std::uint32_t c, std::uint32_t lo, std::uint32_t hi)
{
    return 0u - (((lo - 1 - c) & (c - hi - 1)) >> 31);
}

// A character of the system's alphabet as arithmetic: its value in `value`
// (0 for any other character), and masks of all ones for a value and for
// "=".
struct secret_char {
    std::uint32_t value, is_value, is_pad;
};

secret_char secret_char_of(unsigned char byte)
{
    const std::uint32_t c = byte;
    const std::uint32_t upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9'),
                        plus = in_range(c, '+', '+'), minus = in_range(c, '-', '-');
    const std::uint32_t value = (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) |
                                (plus & 62) | (minus & 63);
    return secret_char{value, upper | lower | digit | plus | minus, in_range(c, '=', '=')};
}

// All ones when x (below 2^31) is not zero, else zero.
std::uint32_t nonzero(std::uint32_t x)
{
    return 0u - ((x | (0u - x)) >> 31);
}

b64_kind secret_kind(const secret_char& ch)
{
    static_assert(B64_VALUE == 0, "a value is the kind whose bits are all clear");
    unsigned kind = (ch.is_pad & B64_PAD) | (~(ch.is_value | ch.is_pad) & B64_OTHER);
    // The kind is the text's shape, public by design; the value stays secret.
    CT_PROBE_PUBLIC(&kind, sizeof kind);
    return static_cast<b64_kind>(kind);
}

}  // namespace

namespace {

// A character as `table` has it: looked up, so for public text only.
b64_kind table_kind(const std::uint8_t* table, unsigned char c, unsigned* value)
{
    if (c == '=')
        return B64_PAD;
    if (c >= 128 || table[c] == 255)
        return B64_OTHER;
    *value = table[c];
    return B64_VALUE;
}

}  // namespace

int mime64_decode(const std::uint8_t* table, const char* text, std::size_t length, std::vector<std::uint8_t>& buffer,
                  int& count)
{
    const auto kind_of = [table](unsigned char c, unsigned* value) { return table_kind(table, c, value); };
    return decode_with(kind_of, text, length, buffer, count);
}

std::string b64_encode(const std::uint8_t* data, std::size_t length)
{
    return mime64_encode(mime64_alphabet, data, length);
}

bool b64_is_encoding_of(const char* text, const std::uint8_t* data, std::size_t length)
{
    return mime64_is_encoding_of(mime64_alphabet, text, data, length);
}

int b64_decode(const char* text, std::size_t length, std::vector<std::uint8_t>& buffer, int& count)
{
    return mime64_decode(mime64_decode_table, text, length, buffer, count);
}

b64_kind b64_kind_secret(char c)
{
    secret_char ch = secret_char_of(static_cast<unsigned char>(c));
    const b64_kind kind = secret_kind(ch);
    crypto_wipe(&ch, sizeof ch);
    return kind;
}

int b64_decode_secret(const char* text, std::size_t length, std::vector<std::uint8_t>& buffer, int& count)
{
    const auto kind_of = [](unsigned char c, unsigned* value) {
        secret_char ch = secret_char_of(c);
        const b64_kind kind = secret_kind(ch);
        *value = ch.value;
        crypto_wipe(&ch, sizeof ch);
        return kind;
    };
    return decode_with(kind_of, text, length, buffer, count);
}

bool b64_decode_exact_secret(const char* text, std::size_t length, std::uint8_t* out, std::size_t size)
{
    const std::size_t groups = (size + 2) / 3;
    // How many values the last group holds (2, 3 or 4): the rest is "=".
    const std::size_t last_values = size % 3 == 0 ? 4 : size % 3 + 1;
    if (length != 4 * groups) {
        crypto_wipe(out, size);
        return false;
    }
    // All ones once anything is not as b64_encode writes it.
    std::uint32_t wrong = 0;
    std::size_t at = 0;
    std::uint32_t v[4];
    std::uint8_t b[3];
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t values = g + 1 < groups ? 4 : last_values;
        for (std::size_t j = 0; j < 4; ++j) {
            const secret_char ch = secret_char_of(static_cast<unsigned char>(text[4 * g + j]));
            wrong |= j < values ? ~ch.is_value : ~ch.is_pad;
            v[j] = ch.value;
        }
        b[0] = static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4));
        b[1] = static_cast<std::uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2));
        b[2] = static_cast<std::uint8_t>(((v[2] & 3) << 6) | v[3]);
        // The bits of the last value that no byte takes are zero in the
        // encoding; any other text is not it.
        if (values == 2)
            wrong |= nonzero(v[1] & 15);
        if (values == 3)
            wrong |= nonzero(v[2] & 3);
        for (std::size_t j = 0; j + 1 < values; ++j)
            out[at++] = b[j];
    }
    crypto_wipe(v, sizeof v);
    crypto_wipe(b, sizeof b);
    // `wrong` is all ones or all zeros: the bytes are kept only when whole,
    // without a branch on the text.
    const std::uint8_t keep = static_cast<std::uint8_t>(~wrong);
    for (std::size_t i = 0; i < size; ++i)
        out[i] &= keep;
    bool whole = wrong == 0;
    CT_PROBE_PUBLIC(&whole, sizeof whole);
    return whole;
}
