// The constant-time check (tests/crypto/test_constant_time.py) runs the code
// that handles secrets under valgrind's memcheck with the secret bytes
// marked undefined, so that every branch or memory index that depends on
// them is reported. A verdict that is public by design, such as whether a
// seal holds, is marked defined again where it is made. Only the check's
// own build of the library (TARVOLIN_CT_PROBE) does that; in every other
// build the mark is nothing.
#ifndef TARVOLIN_CT_PROBE_H
#define TARVOLIN_CT_PROBE_H

#ifdef TARVOLIN_CT_PROBE
#include <valgrind/memcheck.h>
#define CT_PROBE_PUBLIC(pointer, length) VALGRIND_MAKE_MEM_DEFINED(pointer, length)
#else
#define CT_PROBE_PUBLIC(pointer, length) ((void)0)
#endif

// Whether the byte `c` of a secret text is `shape` (a line end, a zero
// byte), worked out without a branch on `c` and then public: where a key
// file's line ends is its shape, not its key.
inline bool ct_shape_is(char c, char shape)
{
    const unsigned differ = static_cast<unsigned char>(c) ^ static_cast<unsigned char>(shape);
    // 0 - 1 alone reaches bit 8.
    unsigned same = ((differ - 1u) >> 8) & 1u;
    CT_PROBE_PUBLIC(&same, sizeof same);
    return same != 0;
}

#endif
