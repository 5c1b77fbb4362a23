#include "keyfile.h"

#include "mime64_new.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first line's decoded bytes; `report` says what was found.
std::optional<std::vector<std::uint8_t>> read_line_bytes(const char* path, key_file_report* report)
{
    *report = key_file_report{KEY_FILE_OK, 0, 0, 0, false};
    // A FIFO would block for ever and a device would read as endless bytes:
    // only a regular file is a key file.
    char line[1024];
    const long got = plat_read_first_line(path, line, sizeof line);
    if (got < 0) {
        report->status = got == PLAT_NOT_REGULAR ? KEY_FILE_NOT_REGULAR : KEY_FILE_CANNOT_OPEN;
        return std::nullopt;
    }
    if (got == 0) {
        report->status = KEY_FILE_EMPTY;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    int count = 0;
    // The length runs to the first zero byte, as for any C string.
    report->line_length = std::strlen(line);
    b64_decode(line, report->line_length, bytes, count);
    report->decoded = bytes.size();
    for (std::size_t i = 0; i < report->line_length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '=') {
            report->stopped_at_padding = true;
            break;
        }
        if (c >= 128 || mime64_decode_table[c] == 255)
            ++report->outside_alphabet;
    }
    if (bytes.size() < 24)
        report->status = KEY_FILE_TOO_SHORT;
    return bytes;
}

}  // namespace

std::optional<des_key_schedule> load_key_file(const char* path, key_file_report* report)
{
    key_file_report own;
    key_file_report* r = report ? report : &own;
    const std::optional<std::vector<std::uint8_t>> key = read_line_bytes(path, r);
    if (!key || r->status != KEY_FILE_OK)
        return std::nullopt;
    return des_set_keys(key->data(), 3);
}

std::optional<std::vector<std::uint8_t>> read_key_file(const char* path)
{
    key_file_report report;
    std::optional<std::vector<std::uint8_t>> bytes = read_line_bytes(path, &report);
    if (report.status == KEY_FILE_CANNOT_OPEN || report.status == KEY_FILE_NOT_REGULAR)
        plat_text_out(stderr, std::string("3DES key file [") + path + "] does not exist.\n");
    return bytes;
}

std::optional<des_key_schedule> load_shared_key(const char* path)
{
    key_file_report report;
    const std::optional<des_key_schedule> schedule = load_key_file(path, &report);
    if (report.status == KEY_FILE_CANNOT_OPEN || report.status == KEY_FILE_NOT_REGULAR)
        plat_text_out(stderr, std::string("3DES key file [") + path + "] does not exist.\n");
    return schedule;
}
