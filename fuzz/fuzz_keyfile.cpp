// The key file readers: the input is the whole key file, and also the whole
// previous key file beside it. read_key_file and load_shared_key's report must
// give what the reference reading of the first line gives; a schedule from
// load_shared_key or load_previous_key must encipher and decipher as OpenSSL
// does with the first 24 bytes of that line; load_previous_key must find
// the rotation time that the reference reading of the second line finds.
#include "fuzz_support.h"
#include "des.h"
#include "keyfile.h"

#include <climits>
#include <cstring>

namespace {

std::string key_path, previous_path;

// The first line: at most 1023 characters, up to and including the first
// line end.
std::size_t ref_first_line(const std::uint8_t* data, std::size_t size)
{
    std::size_t length = 0;
    while (length < size && length < 1023 && (length == 0 || data[length - 1] != '\n'))
        ++length;
    return length;
}

// The key text of a first line: up to its first zero byte.
std::size_t ref_key_length(const std::uint8_t* data, std::size_t line)
{
    const void* zero = std::memchr(data, 0, line);
    return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : line;
}

// The bytes the key line stands for.
std::optional<bytes> ref_key_bytes(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return std::nullopt;
    return ref_b64_decode(REF_ALPHABET, data, ref_key_length(data, ref_first_line(data, size))).data;
}

// The rotation time on the line after a whole first line: an optional "-",
// 1 to 10 digits, then nothing more than a line end (LF or CR LF) or the end
// of the file (a zero byte is neither), and a value that signed 32 bits hold.
std::optional<std::int32_t> ref_rotation_time(const std::uint8_t* data, std::size_t size)
{
    const std::size_t first = ref_first_line(data, size);
    if (first == 0 || data[first - 1] != '\n')
        return std::nullopt;
    std::string line;
    std::size_t i = first;
    for (; i < size && data[i] != '\n'; ++i)
        line += static_cast<char>(data[i]);
    if (i < size && data[i] == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
    const std::size_t sign = !line.empty() && line[0] == '-' ? 1 : 0;
    if (line.size() == sign || line.size() - sign > 10)
        return std::nullopt;
    long long value = 0;
    for (std::size_t k = sign; k < line.size(); ++k) {
        if (line[k] < '0' || line[k] > '9')
            return std::nullopt;
        value = value * 10 + (line[k] - '0');
    }
    if (sign)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Enciphers and deciphers a few blocks under `schedule`, against OpenSSL
// under `key`.
void check_schedule(const des_key_schedule& schedule, const std::uint8_t* key, const std::uint8_t* data,
                    std::size_t size, const std::string& what)
{
    FUZZ_CHECK(schedule.count == 3, what + ": key count " + std::to_string(schedule.count));
    // Blocks that tell the three keys apart: a fixed one and the file's first bytes.
    bytes block = {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
    block.insert(block.end(), data, data + (size < 16 ? size : 16));
    block = ref_zero_fill(block);
    bytes cipher(block.size());
    des_crypt(DES_ENCRYPT, &schedule, nullptr, block.data(), cipher.data(), block.size());
    FUZZ_CHECK(cipher == ossl_tdes_ecb(true, key, block.data(), block.size()), what + ": enciphering");
    bytes plain(block.size());
    des_crypt(DES_DECRYPT, &schedule, nullptr, block.data(), plain.data(), block.size());
    FUZZ_CHECK(plain == ossl_tdes_ecb(false, key, block.data(), block.size()), what + ": deciphering");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    key_path = fuzz_scratch_dir() + "/tarvolin.key";
    previous_path = key_path + ".previous";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::string shown = fuzz_show(content);
    fuzz_write_file(key_path, content);

    const std::optional<bytes> got = read_key_file(key_path.c_str(), nullptr);
    const std::optional<bytes> want = ref_key_bytes(data, size);
    FUZZ_CHECK(got.has_value() == want.has_value(),
               "read_key_file of " + shown + ": " + (got ? "bytes" : "nothing") + ", want the other");
    if (got)
        FUZZ_CHECK(*got == *want, "read_key_file of " + shown + ": " + fuzz_show(*got) + ", want " + fuzz_show(*want));

    const std::optional<shared_key> key = load_shared_key(key_path.c_str(), nullptr);
    const bool usable = want && want->size() >= 24;
    FUZZ_CHECK(key.has_value() == usable, "load_shared_key of " + shown + ": " + (key ? "a key" : "nothing"));
    if (key)
        check_schedule(key->schedule, want->data(), data, size, "the key of " + shown);

    key_file_report report;
    std::memset(&report, 0xA5, sizeof report);
    const std::optional<shared_key> loaded = load_shared_key(key_path.c_str(), &report);
    const std::size_t key_length = ref_key_length(data, ref_first_line(data, size));
    std::size_t outside = 0;
    bool padding = false;
    for (std::size_t i = 0; i < key_length && !padding; ++i) {
        padding = data[i] == '=';
        outside += !padding && (data[i] == 0 || !std::memchr(REF_ALPHABET, data[i], 64));
    }
    const key_file_status status = size == 0 ? KEY_FILE_EMPTY : usable ? KEY_FILE_OK : KEY_FILE_TOO_SHORT;
    FUZZ_CHECK(loaded.has_value() == usable && report.status == status &&
                   (size == 0 || (report.line_length == key_length && report.decoded == want->size() &&
                                  report.outside_alphabet == outside && report.stopped_at_padding == padding)),
               "load_shared_key report of " + shown + ": status " + std::to_string(report.status) + " line " +
                   std::to_string(report.line_length) + " decoded " + std::to_string(report.decoded) + " outside " +
                   std::to_string(report.outside_alphabet) + " padding " + std::to_string(report.stopped_at_padding) +
                   "; want status " + std::to_string(status) + " line " + std::to_string(key_length) + " outside " +
                   std::to_string(outside) + " padding " + std::to_string(padding));

    // The same bytes as the previous key file beside it.
    fuzz_write_file(previous_path, content);
    const std::optional<previous_key> previous = load_previous_key(key_path.c_str(), nullptr);
    const std::optional<std::int32_t> rotated = ref_rotation_time(data, size);
    FUZZ_CHECK(previous.has_value() == (usable && rotated.has_value()),
               "load_previous_key of " + shown + ": " +
                   (previous ? "a key rotated at " + std::to_string(previous->rotated_at) : std::string("nothing")) +
                   "; want " + (usable && rotated ? "a key rotated at " + std::to_string(*rotated) : "nothing"));
    if (previous) {
        FUZZ_CHECK(previous->rotated_at == *rotated, "rotation time of " + shown + ": " +
                                                         std::to_string(previous->rotated_at) + ", want " +
                                                         std::to_string(*rotated));
        check_schedule(previous->key.schedule, want->data(), data, size, "the previous key of " + shown);
    }
    return 0;
}
