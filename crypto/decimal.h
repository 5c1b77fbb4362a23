// Decimal numbers as the token's time text, the host's numeric parameters
// and the previous key file's rotation time are read.
#ifndef TARVOLIN_DECIMAL_H
#define TARVOLIN_DECIMAL_H

#include <cstdint>

// A decimal number as the token's time text and the host's numeric
// parameters are read: white space skipped, one optional sign, digits up to
// the first non-digit (0 when there are none), wrapping in 32 bits.
std::int32_t parse_decimal32(const char* text);

// The same reading without the wrap: the result is held to -bound..bound
// (0 <= bound < 2^59).
std::int64_t parse_decimal_bounded(const char* text, std::int64_t bound);

#endif
