// Random bytes from the jitter of the process clock: the low 4 bits of how
// many times the clock reads the same value before it changes go into a
// pool, which MD5 condenses into 8 bytes once the estimated entropy of the
// samples reaches 96 bits.
#ifndef TARVOLIN_JITTER_H
#define TARVOLIN_JITTER_H

#include <cstdint>

struct jitter_state {
    std::uint32_t bucket_counts[16];  // counted samples per class (low 4 bits of R) in this refill
    std::uint8_t pool[256];           // two 4-bit samples a byte; never cleared
    std::uint8_t out_block[8];        // the last refill's output
    std::uint32_t out_left;           // bytes of out_block not yet delivered, 0..8
    std::uint32_t next_check;         // sample number of the next entropy check; 0: not set
};

// A clock to sample: `read(context)`; only equality of readings matters.
struct jitter_clock {
    long (*read)(void* context);
    void* context;
};

// Writes `length` random bytes into `destination` (from its last byte down),
// using and updating `state`, which starts all zero. Busy-reads the platform
// clock until done; cannot fail.
void jitter_fill(jitter_state* state, std::uint8_t* destination, std::uint32_t length);
// The same with a clock of the caller's.
void jitter_fill_with_clock(jitter_state* state, std::uint8_t* destination, std::uint32_t length,
                            jitter_clock clock);

// Base-2 logarithm of `value` in thousandths (0 for 0).
std::uint32_t log2_milli(std::uint32_t value);

#endif
