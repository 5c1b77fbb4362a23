// Verification under the public keys read last: each key's table of
// multiples (verify_table) made once and kept for the last two keys asked
// for, found by their 32 bytes, as the seal cache (keyfile.cpp) keeps the
// 2.0 seal states of the last two shared keys. A gateway reads its public
// key file, and during a rotation its previous one, anew on every logon:
// the bytes it reads decide which table serves, so a new key file takes
// effect at the next logon, and a key no longer read drops out once two
// others have been asked for.
//
// The tables are public data. The lock guards only the two entries: a table
// is made, and a signature verified, outside it, and a table that an entry
// gives up lives on until the last verification that holds it ends.
#include "ed25519.h"

#include "ed25519_arith.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using ed25519_arith::verify_table;

struct key_cache_entry {
    std::array<std::uint8_t, ED25519_PUBLIC_KEY_SIZE> key;
    std::shared_ptr<const verify_table> table;  // null while the entry holds nothing
};

struct key_cache {
    std::mutex lock;
    key_cache_entry entries[2];
    unsigned used_last;  // the entry asked for most recently
};

key_cache cache;

// The table of `public_key` when an entry holds it, else null; the lock held.
std::shared_ptr<const verify_table> find_held(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    for (unsigned i = 0; i < 2; ++i) {
        const key_cache_entry& entry = cache.entries[i];
        if (entry.table && std::memcmp(entry.key.data(), public_key, ED25519_PUBLIC_KEY_SIZE) == 0) {
            cache.used_last = i;
            return entry.table;
        }
    }
    return nullptr;
}

std::shared_ptr<const verify_table> cached_table(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    const std::lock_guard<std::mutex> hold(cache.lock);
    return find_held(public_key);
}

// The table of `public_key`, made and kept when no entry holds it; null
// when the key is refused (nothing is kept for it then).
std::shared_ptr<const verify_table> table_for(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    if (std::shared_ptr<const verify_table> found = cached_table(public_key))
        return found;
    std::shared_ptr<verify_table> made = std::make_shared<verify_table>();
    if (!ed25519_arith::verify_table_build(*made, public_key))
        return nullptr;
    const std::lock_guard<std::mutex> hold(cache.lock);
    // Another thread may have made it meanwhile: one table for the key.
    if (std::shared_ptr<const verify_table> found = find_held(public_key))
        return found;
    cache.used_last ^= 1u;
    key_cache_entry& replaced = cache.entries[cache.used_last];
    std::memcpy(replaced.key.data(), public_key, ED25519_PUBLIC_KEY_SIZE);
    replaced.table = made;
    return made;
}

}  // namespace

bool ed25519_public_key_valid(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
    return cached_table(public_key) != nullptr || ed25519_arith::public_key_decodes(public_key);
}

bool ed25519_verify(const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const std::uint8_t* message,
                    std::size_t length, const std::uint8_t signature[ED25519_SIGNATURE_SIZE])
{
    const std::shared_ptr<const verify_table> table = table_for(public_key);
    return table && ed25519_arith::verify_with_table(*table, public_key, message, length, signature);
}
