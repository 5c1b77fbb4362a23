// The operating system's random source, for tarvolin_admin's signing keys:
// getrandom on POSIX, BCryptGenRandom on Windows. Only the administration
// tool links it (on Windows it needs bcrypt.dll, which the deliverables do
// not import).
#ifndef TARVOLIN_OS_RANDOM_H
#define TARVOLIN_OS_RANDOM_H

#include <cstddef>

// Fills the `length` bytes at `out` with random bytes fit for a key.
// Returns false, leaving no partial result in use, when the source fails.
bool plat_os_random(void* out, std::size_t length);

#endif
