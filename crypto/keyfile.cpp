#include "keyfile.h"

#include "ct_probe.h"
#include "decimal.h"
#include "layout.h"
#include "mime64_new.h"
#include "platform.h"
#include "token.h"
#include "wipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The key in a first line as both key files give it; `report` says what was
// found (its status KEY_FILE_OK or KEY_FILE_TOO_SHORT).
std::vector<std::uint8_t> decode_key_line(const char* line, key_file_report* report)
{
    std::vector<std::uint8_t> bytes;
    int count = 0;
    // The length runs to the first zero byte, as for any C string. The line
    // is a secret: measured, decoded, and looked at for the report by the
    // kind of each character alone (b64_kind_secret), never by its value.
    report->line_length = 0;
    while (!ct_shape_is(line[report->line_length], '\0'))
        ++report->line_length;
    b64_decode_secret(line, report->line_length, bytes, count);
    report->decoded = bytes.size();
    for (std::size_t i = 0; i < report->line_length; ++i) {
        const b64_kind kind = b64_kind_secret(line[i]);
        if (kind == B64_PAD) {
            report->stopped_at_padding = true;
            break;
        }
        if (kind == B64_OTHER)
            ++report->outside_alphabet;
    }
    report->status = bytes.size() < KEY_FILE_KEY_BYTES ? KEY_FILE_TOO_SHORT : KEY_FILE_OK;
    return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> key_file_line_bytes(const char* line, long got, key_file_report* report)
{
    if (got < 0) {
        report->status = got == PLAT_NOT_REGULAR ? KEY_FILE_NOT_REGULAR : KEY_FILE_CANNOT_OPEN;
        return std::nullopt;
    }
    if (got == 0) {
        report->status = KEY_FILE_EMPTY;
        return std::nullopt;
    }
    return decode_key_line(line, report);
}

namespace {

// K1, K2, K3 of `bytes` into `key` itself: a key returned by value could be
// left behind as a copy that no one wipes. False when `use` wants the
// schedule and there is none.
bool key_into(shared_key& key, const std::uint8_t* bytes, key_use use)
{
    key.schedule.count = 0;
    if (use == KEY_FOR_ANY && !des_set_keys(bytes, 3, &key.schedule))
        return false;
    std::copy(bytes, bytes + KEY_FILE_KEY_BYTES, key.bytes.begin());
    return true;
}

// Leaves `key` as it is when `made`, else wipes it and leaves it empty. A
// reader makes its key in the one object it returns, so that the key is
// made in the caller's place, with no copy on the way.
template <typename T>
void wipe_unless(bool made, std::optional<T>& key)
{
    if (made)
        return;
    crypto_wipe(&*key, sizeof *key);
    key.reset();
}

}  // namespace

sha256_digest shared_key_seal(const shared_key& key)
{
    return token_seal_key(key.bytes.data(), key.bytes.size());
}

namespace {

struct seal_cache_entry {
    bool held;
    std::array<std::uint8_t, KEY_FILE_KEY_BYTES> bytes;
    seal_key_states states;
};

// The seal states of the last two keys, for shared_key_seal_states. Built
// before any call (the mutex and the zeros need no constructor to run) and
// wiped when the program or library ends.
struct seal_cache {
    std::mutex lock;
    seal_cache_entry entries[2];
    unsigned used_last;  // the entry asked for most recently
    // Not under the lock: at the end of a process the system may already
    // have stopped a thread that held it.
    ~seal_cache() { crypto_wipe(entries, sizeof entries); }
};

seal_cache cache;

}  // namespace

void shared_key_seal_states(const shared_key& key, seal_key_states* states)
{
    const std::lock_guard<std::mutex> hold(cache.lock);
    for (unsigned i = 0; i < 2; ++i) {
        seal_cache_entry& entry = cache.entries[i];
        bool same = entry.held && equal_constant_time(entry.bytes.data(), key.bytes.data(), KEY_FILE_KEY_BYTES);
        // Whether the key file changed is no secret: its time stamp says so.
        CT_PROBE_PUBLIC(&same, sizeof same);
        if (same) {
            cache.used_last = i;
            *states = entry.states;
            return;
        }
    }
    seal_cache_entry& replaced = cache.entries[cache.used_last ^ 1u];
    crypto_wipe(&replaced, sizeof replaced);
    sha256_digest seal_key = shared_key_seal(key);
    token_seal_prepare(&replaced.states, seal_key);
    crypto_wipe(seal_key.data(), seal_key.size());
    replaced.bytes = key.bytes;
    replaced.held = true;
    cache.used_last ^= 1u;
    *states = replaced.states;
}

std::optional<std::vector<std::uint8_t>> read_key_file(const char* path, key_file_report* report)
{
    key_file_report own;
    key_file_report* r = report ? report : &own;
    *r = key_file_report{KEY_FILE_OK, 0, 0, 0, false};
    // A FIFO would block for ever and a device would read as endless bytes:
    // only a regular file is a key file.
    char line[1024];
    std::optional<std::vector<std::uint8_t>> bytes =
        key_file_line_bytes(line, plat_read_first_line(path, line, sizeof line), r);
    crypto_wipe(line, sizeof line);
    return bytes;
}

std::optional<shared_key> load_shared_key(const char* path, key_file_report* report, key_use use)
{
    key_file_report own;
    key_file_report* r = report ? report : &own;
    std::optional<std::vector<std::uint8_t>> bytes = read_key_file(path, r);
    const auto wipe_bytes = wipe_at_exit(bytes);
    std::optional<shared_key> key(std::in_place);
    wipe_unless(bytes && r->status == KEY_FILE_OK && key_into(*key, bytes->data(), use), key);
    return key;
}

void key_file_note_missing(const char* path, const key_file_report& report)
{
    if (report.status == KEY_FILE_CANNOT_OPEN || report.status == KEY_FILE_NOT_REGULAR)
        plat_text_out(stderr, std::string("3DES key file [") + path + "] does not exist.\n");
}

std::string previous_key_path(const char* key_path)
{
    return std::string(key_path) + LAYOUT_PREVIOUS_SUFFIX;
}

std::string previous_key_text(const std::string& key_text, std::int32_t rotated_at)
{
    return key_text + "\n" + std::to_string(rotated_at) + "\n";
}

previous_file read_previous_file(const std::string& path)
{
    previous_file f{KEY_FILE_CANNOT_OPEN, std::string(), std::nullopt};
    if (plat_path_missing(path.c_str()))
        return f;
    std::FILE* file = plat_open_regular_text(path.c_str());
    if (!file) {
        f.status = KEY_FILE_NOT_REGULAR;
        return f;
    }
    f.status = KEY_FILE_OK;
    // The first line as the key readers take it (at most 1023 characters,
    // its line end included), then the rotation time on the next one. The
    // line end is looked for in the bytes read, zero bytes and all. The
    // stream reads through a buffer of ours, wiped with the text: the
    // runtime's own would be freed with the key's text still in it.
    char text[1024 + 32] = {0};
    char buffer[1024];
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    crypto_wipe(buffer, sizeof buffer);
    const std::size_t first = got < 1023 ? got : 1023;
    const char* line_end = static_cast<const char*>(std::memchr(text, '\n', first));
    const std::size_t line_length = line_end ? static_cast<std::size_t>(line_end - text) + 1 : first;
    f.first_line.assign(text, line_length);
    char when[32] = {0};
    const bool timed = line_end != nullptr;
    // The bytes of the file from the second line on.
    const std::size_t rest = timed ? got - (static_cast<std::size_t>(line_end - text) + 1) : 0;
    if (timed)
        std::memcpy(when, line_end + 1, std::min<std::size_t>(rest, sizeof when - 1));
    // Decimal digits, an optional minus, then only the line end or the end
    // of the file: anything else, a zero byte too, is no rotation time, and
    // the file is not honoured.
    std::size_t digits = when[0] == '-' ? 1 : 0, end = digits;
    while (when[end] >= '0' && when[end] <= '9')
        ++end;
    const bool well_formed = timed && end > digits && end - digits <= 10 &&
                             (end == rest || when[end] == '\n' || (when[end] == '\r' && when[end + 1] == '\n'));
    const std::int64_t rotated = well_formed ? parse_decimal_bounded(when, std::int64_t(1) << 40) : 0;
    if (well_formed && rotated <= INT32_MAX && rotated >= INT32_MIN)
        f.rotated_at = static_cast<std::int32_t>(rotated);
    crypto_wipe(text, sizeof text);
    return f;
}

std::optional<previous_key> load_previous_key(const char* key_path, key_file_report* report, key_use use)
{
    key_file_report own;
    key_file_report* r = report ? report : &own;
    *r = key_file_report{KEY_FILE_CANNOT_OPEN, 0, 0, 0, false};
    previous_file file = read_previous_file(previous_key_path(key_path));
    const auto wipe_line = wipe_at_exit(file.first_line);
    std::optional<std::vector<std::uint8_t>> bytes;
    const auto wipe_bytes = wipe_at_exit(bytes);
    if (file.status == KEY_FILE_OK)
        bytes = key_file_line_bytes(file.first_line.c_str(), static_cast<long>(file.first_line.size()), r);
    else
        r->status = file.status;
    if (bytes && r->status == KEY_FILE_OK && !file.rotated_at)
        r->status = KEY_FILE_NO_ROTATION_TIME;
    std::optional<previous_key> previous(std::in_place);
    previous->rotated_at = file.rotated_at.value_or(0);
    wipe_unless(bytes && r->status == KEY_FILE_OK && key_into(previous->key, bytes->data(), use), previous);
    return previous;
}
