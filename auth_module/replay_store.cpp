#include "replay_store.h"

#include "sha256.h"
#include "shared_file.h"

#include <cstring>

namespace {

const char MAGIC[16] = {'t', 'a', 'r', 'v', 'o', 'l', 'i', 'n', ' ', 'r', 'e', 'p', 'l', 'a', 'y', '\0'};
enum { HEADER_CHECKED = 36, HEADER_USED = 40 };

std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The header's check: the first four bytes of SHA-256 of what comes before it.
std::uint32_t header_check(const std::uint8_t* header)
{
    return get32(sha256(header, HEADER_CHECKED).data());
}

// The used bytes of the header of this format.
void make_header(std::uint8_t* header)
{
    std::memset(header, 0, HEADER_USED);
    std::memcpy(header, MAGIC, sizeof MAGIC);
    const std::uint32_t numbers[] = {REPLAY_FORMAT, REPLAY_ENTRY_SIZE, REPLAY_PART_ENTRIES, REPLAY_PARTS,
                                     REPLAY_HEADER_SIZE};
    for (std::size_t i = 0; i < 5; ++i)
        put32(header + 16 + 4 * i, numbers[i]);
    put32(header + HEADER_CHECKED, header_check(header));
}

// An entry's check over its first 28 bytes, cheap enough for every entry
// of a part on every logon: it tells an entry this module wrote from any
// other bytes.
std::uint32_t entry_check(const std::uint8_t* entry)
{
    std::uint32_t c = 0x811c9dc5u;
    for (int i = 0; i < 7; ++i)
        c = (c ^ get32(entry + 4 * i)) * 0x01000193u;
    return c ^ (c >> 15);
}

bool all_zero(const std::uint8_t* bytes, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Whether the entry of a token issued at `ctime`, kept `stored_keep`, is live
// at `now` for a caller who keeps tokens `keep`: the longer of the two.
bool live(std::int32_t ctime, std::uint32_t stored_keep, std::int32_t now, std::int32_t keep)
{
    const std::int64_t age =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(ctime));
    std::int64_t longest = keep > 0 ? keep : 0;
    if (static_cast<std::int64_t>(stored_keep) > longest)
        longest = stored_keep;
    return age < longest && age > -longest;
}

// The store at `path`, open, its size and header those of this format.
struct opened_store {
    plat_shared_file file;
    std::string problem;  // when not open
};

opened_store open_store(const char* path, bool make)
{
    opened_store s{{-1}, std::string()};
    std::uint64_t size = 0;
    plat_shared_status status = plat_shared_open(path, &s.file, &size);
    if (status == PLAT_SHARED_MISSING && make) {
        std::uint8_t header[HEADER_USED];
        make_header(header);
        status = plat_shared_make(path, header, sizeof header, REPLAY_FILE_SIZE, &s.problem);
        if (status != PLAT_SHARED_OK && status != PLAT_SHARED_THERE)
            return s;
        status = plat_shared_open(path, &s.file, &size);
    }
    switch (status) {
    case PLAT_SHARED_OK:
    case PLAT_SHARED_THERE:
        break;
    case PLAT_SHARED_MISSING:
        s.problem = "is not there";
        return s;
    case PLAT_SHARED_NOT_REGULAR:
        s.problem = "is not a regular file";
        return s;
    case PLAT_SHARED_NO_ACCESS:
        s.problem = "cannot be opened for reading and writing";
        return s;
    }
    std::uint8_t header[HEADER_USED], wanted[HEADER_USED];
    make_header(wanted);
    if (size != REPLAY_FILE_SIZE)
        s.problem = "is not a replay store: it has " + std::to_string(size) + " bytes, a store " +
                    std::to_string(REPLAY_FILE_SIZE);
    else if (!plat_shared_read(s.file, 0, header, sizeof header))
        s.problem = "cannot be read";
    else if (std::memcmp(header, wanted, sizeof header) != 0)
        s.problem = "is not a replay store: its header is not that of format " + std::to_string(REPLAY_FORMAT);
    if (!s.problem.empty())
        plat_shared_close(&s.file);
    return s;
}

std::uint64_t part_offset(std::uint32_t part)
{
    return REPLAY_HEADER_SIZE + std::uint64_t(part) * REPLAY_PART_SIZE;
}

// Reads part `part` under its lock; false, with the lock let go and the
// problem said, when it cannot be had or read.
bool read_part(const opened_store& s, std::uint32_t part, std::uint8_t* bytes, std::string* problem)
{
    if (!plat_shared_lock(s.file, part_offset(part), REPLAY_PART_SIZE, REPLAY_LOCK_WAIT_MS)) {
        *problem = "cannot be locked: its part " + std::to_string(part) + " was not free within " +
                   std::to_string(REPLAY_LOCK_WAIT_MS) + " ms";
        return false;
    }
    if (plat_shared_read(s.file, part_offset(part), bytes, REPLAY_PART_SIZE))
        return true;
    plat_shared_unlock(s.file, part_offset(part), REPLAY_PART_SIZE);
    *problem = "cannot be read";
    return false;
}

// Entry `i` of a part, when it holds its check (or is all zero).
bool entry_sound(const std::uint8_t* entry)
{
    return all_zero(entry, REPLAY_ENTRY_SIZE) || get32(entry + 28) == entry_check(entry);
}

std::string damaged(std::uint32_t part, std::size_t i)
{
    return "is damaged: entry " + std::to_string(i) + " of part " + std::to_string(part) + " does not hold its check";
}

}  // namespace

replay_result replay_store_enter(const char* path, const std::uint8_t* message, std::size_t length,
                                 std::int32_t ctime, std::int32_t now, std::int32_t keep)
{
    replay_result r{REPLAY_UNUSABLE, 0, std::string()};
    opened_store s = open_store(path, true);
    if (!s.problem.empty()) {
        r.problem = s.problem;
        return r;
    }
    const sha256_digest digest = sha256(message, length);
    const std::uint32_t part = get32(digest.data() + REPLAY_ID_SIZE) % REPLAY_PARTS;
    std::uint8_t bytes[REPLAY_PART_SIZE];
    if (!read_part(s, part, bytes, &r.problem)) {
        plat_shared_close(&s.file);
        return r;
    }
    // The token's own entry, wherever it is, and the first place free for it.
    std::size_t free_at = REPLAY_PART_ENTRIES;
    for (std::size_t i = 0; i < REPLAY_PART_ENTRIES; ++i) {
        const std::uint8_t* entry = bytes + i * REPLAY_ENTRY_SIZE;
        if (!entry_sound(entry)) {
            r.problem = damaged(part, i);
            free_at = REPLAY_PART_ENTRIES;
            break;
        }
        if (all_zero(entry, REPLAY_ENTRY_SIZE) ||
            !live(static_cast<std::int32_t>(get32(entry + 16)), get32(entry + 20), now, keep)) {
            if (free_at == REPLAY_PART_ENTRIES)
                free_at = i;
            continue;
        }
        if (std::memcmp(entry, digest.data(), REPLAY_ID_SIZE) == 0) {
            r.status = REPLAY_SEEN;
            r.first_used = static_cast<std::int32_t>(get32(entry + 24));
            break;
        }
    }
    if (r.status == REPLAY_UNUSABLE && r.problem.empty()) {
        if (free_at == REPLAY_PART_ENTRIES) {
            r.problem = "is full: the " + std::to_string(REPLAY_PART_ENTRIES) + " entries of its part " +
                        std::to_string(part) + " are all live";
        } else {
            // The token's entry, in one write of its own: it is in the
            // file before the logon is reported accepted.
            std::uint8_t entry[REPLAY_ENTRY_SIZE];
            std::memcpy(entry, digest.data(), REPLAY_ID_SIZE);
            put32(entry + 16, static_cast<std::uint32_t>(ctime));
            put32(entry + 20, keep > 0 ? static_cast<std::uint32_t>(keep) : 0u);
            put32(entry + 24, static_cast<std::uint32_t>(now));
            put32(entry + 28, entry_check(entry));
            if (plat_shared_write(s.file, part_offset(part) + free_at * REPLAY_ENTRY_SIZE, entry, sizeof entry))
                r.status = REPLAY_FIRST_USE;
            else
                r.problem = "cannot be written";
        }
    }
    plat_shared_unlock(s.file, part_offset(part), REPLAY_PART_SIZE);
    plat_shared_close(&s.file);
    return r;
}

replay_survey replay_store_survey(const char* path, std::int32_t now, std::int32_t keep)
{
    replay_survey v{false, false, std::string(), 0, 0};
    opened_store s = open_store(path, false);
    v.present = s.problem != "is not there";
    if (!s.problem.empty()) {
        v.problem = s.problem;
        return v;
    }
    std::uint8_t bytes[REPLAY_PART_SIZE];
    for (std::uint32_t part = 0; part < REPLAY_PARTS && v.problem.empty(); ++part) {
        if (!read_part(s, part, bytes, &v.problem))
            break;
        plat_shared_unlock(s.file, part_offset(part), REPLAY_PART_SIZE);
        std::size_t in_part = 0;
        for (std::size_t i = 0; i < REPLAY_PART_ENTRIES && v.problem.empty(); ++i) {
            const std::uint8_t* entry = bytes + i * REPLAY_ENTRY_SIZE;
            if (!entry_sound(entry))
                v.problem = damaged(part, i);
            else if (!all_zero(entry, REPLAY_ENTRY_SIZE) &&
                     live(static_cast<std::int32_t>(get32(entry + 16)), get32(entry + 20), now, keep))
                ++in_part;
        }
        v.live += in_part;
        v.fullest = in_part > v.fullest ? in_part : v.fullest;
    }
    plat_shared_close(&s.file);
    v.usable = v.problem.empty();
    return v;
}
