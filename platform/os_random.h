// The operating system's random source: the 3.1 token's nonce (the CGI,
// tarvolin_admin issue) and new signing keys (tarvolin_admin). getrandom on
// POSIX; on Windows BCryptGenRandom, loaded from the system folder when it
// is first asked for, so that a program that links this imports no more
// than KERNEL32 for it.
#ifndef TARVOLIN_OS_RANDOM_H
#define TARVOLIN_OS_RANDOM_H

#include <cstddef>

// Fills the `length` bytes at `out` with random bytes fit for a key.
// Returns false, leaving no partial result in use, when the source fails.
bool plat_os_random(void* out, std::size_t length);

#endif
