// Wiping secrets: keys, seeds, nonces, key schedules and hash states that
// held them are cleared when the call that used them ends.
#ifndef TARVOLIN_WIPE_H
#define TARVOLIN_WIPE_H

#include <cstddef>

// Sets the `length` bytes at `data` to zero, in a way the compiler may not
// remove even when the bytes are never read again.
void crypto_wipe(void* data, std::size_t length);

#endif
