#include "mime64_new.h"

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

int mime64_decode(const std::uint8_t* table, const char* text, std::size_t length, std::vector<std::uint8_t>& buffer,
                  int& count)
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
            const unsigned char c = static_cast<unsigned char>(text[pos++]);
            if (c == '=') {
                stop = true;
                break;
            }
            if (c >= 128 || table[c] == 255)
                continue;
            s[values++] = table[c];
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
    return values < 4 ? 1 : 0;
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
