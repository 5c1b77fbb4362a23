// The replay store of the gateway module (~kx_auth_token_single_use): a
// file of its own format in which every 3.1 token that a gateway accepts is
// entered before the logon is reported accepted, so that each token is
// taken once by every thread and every process that names the same file.
//
// The file, the same bytes on every build (integers little-endian):
//   header  REPLAY_HEADER_SIZE bytes: "tarvolin replay" and a zero byte, then
//           six 32-bit numbers: the format (1), the entry size (32), the
//           entries of a part (128), the parts (1024), where the first part
//           begins (4096) and a check of the 36 bytes before it; zeros to
//           the end of the header.
//   parts   REPLAY_PARTS parts of REPLAY_PART_ENTRIES entries, each part
//           4096 bytes, one page. A token's part is given by its id.
//   entry   32 bytes: the token's id (the first 16 bytes of SHA-256 of its
//           M), its issue time, how long it is kept (seconds), when it was
//           taken (the gateway's time), and a check of those 28 bytes. All
//           zero: an entry never used.
// A token is looked for in its part alone, under an exclusive lock of that
// part's bytes that every user of the file takes (replay_store_enter): one
// locked read of the part and one write of one entry. An entry is live while
// its token could still be accepted: while the time now lies less than its
// keep either side of the token's time, and never less than the keep that
// the caller's maximum age asks for. An entry that is not live is taken for
// a new token. Each entry is one write of 32 bytes that lies within one
// page and one disk sector, so that a process killed at any moment leaves
// every entry as it was or as it was to be.
//
// The file is made by the first logon that finds none: written whole under
// a name of its own beside it, then put in place only if nothing is there
// by then, so that every process finds either no file or a whole one.
#ifndef TARVOLIN_REPLAY_STORE_H
#define TARVOLIN_REPLAY_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>

enum {
    REPLAY_FORMAT = 1,
    REPLAY_HEADER_SIZE = 4096,
    REPLAY_ENTRY_SIZE = 32,
    REPLAY_PART_ENTRIES = 128,
    REPLAY_PART_SIZE = REPLAY_ENTRY_SIZE * REPLAY_PART_ENTRIES,
    REPLAY_PARTS = 1024,
    REPLAY_ID_SIZE = 16,
    // How long a logon waits for the lock of its part before it gives up:
    // a process that stopped while holding it must not stop every logon.
    REPLAY_LOCK_WAIT_MS = 2000,
};
// The whole file: 4,198,400 bytes.
constexpr std::uint64_t REPLAY_FILE_SIZE = REPLAY_HEADER_SIZE + std::uint64_t(REPLAY_PARTS) * REPLAY_PART_SIZE;

enum replay_status {
    REPLAY_FIRST_USE = 0,  // the token was not there: entered now
    REPLAY_SEEN,           // the token is there already: taken before
    REPLAY_UNUSABLE,       // the store cannot be used: `problem` says why
};

struct replay_result {
    replay_status status;
    std::int32_t first_used;  // REPLAY_SEEN: when the token was taken
    std::string problem;      // REPLAY_UNUSABLE: what is wrong, as the module's line says it after the path
};

// Enters the token whose M is the `length` bytes at `message`, issued at
// `ctime`, at the time `now`, kept `keep` seconds (replay_keep), in the store
// at `path`, made there when nothing is. Safe in any number of threads and
// processes at once.
replay_result replay_store_enter(const char* path, const std::uint8_t* message, std::size_t length,
                                 std::int32_t ctime, std::int32_t now, std::int32_t keep);

// What tarvolin_admin check finds in a store: whether it is there and of
// this format, and how many of its entries are live at `now` under `keep`.
struct replay_survey {
    bool present;         // something is at the path
    bool usable;          // ... and it is a store of this format that can be read and written
    std::string problem;  // when not usable
    std::size_t live;     // live entries
    std::size_t fullest;  // the live entries of the fullest part
};
replay_survey replay_store_survey(const char* path, std::int32_t now, std::int32_t keep);

#endif
