// Wiping survives the optimiser. A function's secret on its stack is dead
// once it returns, so a plain memset of it may be dropped; crypto_wipe's
// may not. What a returned function left on the stack is read back from the
// same depth (stack_holds); a control that wipes nothing shows that this
// build's stack keeps such bytes, else the test has nothing to see and is
// skipped. Then ed25519_sign must leave none of its secrets behind, and the
// hash states must be zero after their final call.
#include "ed25519.h"
#include "sha256.h"
#include "sha512.h"
#include "test_support.h"
#include "wipe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const std::uint8_t PATTERN[32] = {0xc3, 0x5a, 0x96, 0x0f, 0x71, 0xe2, 0x4d, 0xb8, 0x2b, 0x94, 0x6e,
                                  0xd1, 0x38, 0xa7, 0x5c, 0xf0, 0x13, 0x8e, 0x67, 0xc9, 0x3a, 0xb5,
                                  0x0d, 0x72, 0xe4, 0x59, 0x86, 0x1f, 0xa3, 0x4b, 0xd8, 0x2c};

volatile unsigned sink;

__attribute__((noinline)) void consume(const std::uint8_t* p, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    sink = sum;
}

__attribute__((noinline)) void secret_left()
{
    std::uint8_t secret[32];
    std::memcpy(secret, PATTERN, sizeof secret);
    consume(secret, sizeof secret);
}

__attribute__((noinline)) void secret_wiped()
{
    std::uint8_t secret[32];
    std::memcpy(secret, PATTERN, sizeof secret);
    consume(secret, sizeof secret);
    crypto_wipe(secret, sizeof secret);
}

__attribute__((noinline)) void secret_memset()
{
    std::uint8_t secret[32];
    std::memcpy(secret, PATTERN, sizeof secret);
    consume(secret, sizeof secret);
    std::memset(secret, 0, sizeof secret);
}

// Runs `f` a kilobyte below the caller's frame, well inside what
// stack_holds reads from the same depth.
__attribute__((noinline)) void at_depth(void (*f)())
{
    volatile std::uint8_t pad[1024];
    pad[0] = 0;
    f();
    pad[1] = pad[0];
}

const std::size_t BELOW = 32768;

// Zeroes the stack below the caller's frame, so that what one case leaves
// cannot be seen in the next.
__attribute__((noinline)) void scrub_stack()
{
    std::uint8_t below[BELOW];
    crypto_wipe(below, sizeof below);
}

// Whether the `n` bytes of `needle` lie in the stack below the caller's
// frame: left there by a function called from it that has returned.
__attribute__((noinline)) bool stack_holds(const std::uint8_t* needle, std::size_t n)
{
    std::uint8_t below[BELOW];
    // The bytes are whatever the stack holds: the compiler must read them.
    __asm__ __volatile__("" : : "r"(below) : "memory");
    for (std::size_t i = 0; i + n <= sizeof below; ++i)
        if (std::memcmp(below + i, needle, n) == 0)
            return true;
    return false;
}

TEST(CryptoWipe, TheWipeOfADeadSecretStays)
{
    scrub_stack();
    at_depth(secret_left);
    if (!stack_holds(PATTERN, sizeof PATTERN))
        GTEST_SKIP() << "this build's stack does not keep what a returned function left: nothing to see";
    scrub_stack();
    at_depth(secret_wiped);
    EXPECT_FALSE(stack_holds(PATTERN, sizeof PATTERN));
    // For the record: whether this compiler drops a plain memset here.
    scrub_stack();
    at_depth(secret_memset);
    std::printf("a plain memset of the dead secret was %s\n",
                stack_holds(PATTERN, sizeof PATTERN) ? "dropped by the compiler" : "kept");
}

const std::uint8_t SEED[32] = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                               0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                               0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};
const std::uint8_t MESSAGE[] = "3.0\0jsmith\0" "1766275200";
std::uint8_t public_key[32], signature[64];

__attribute__((noinline)) void sign()
{
    ed25519_sign(SEED, public_key, MESSAGE, sizeof MESSAGE, signature);
}

TEST(CryptoWipe, SigningLeavesNoSecretOnTheStack)
{
    scrub_stack();
    at_depth(secret_left);
    if (!stack_holds(PATTERN, sizeof PATTERN))
        GTEST_SKIP() << "this build's stack does not keep what a returned function left: nothing to see";
    ed25519_public_key(SEED, public_key);
    // The expanded key (the clamped scalar a, the nonce prefix) and the
    // nonce's hash, worked out here with the public SHA-512 and kept on the
    // heap, out of the stack that is searched.
    std::vector<std::uint8_t> expanded(64), nonce(64);
    sha512_digest h = sha512(SEED, sizeof SEED);
    h[0] &= 248;
    h[31] = (h[31] & 127) | 64;
    std::copy(h.begin(), h.end(), expanded.begin());
    sha512_state state;
    sha512_init(&state);
    sha512_update(&state, h.data() + 32, 32);
    sha512_update(&state, MESSAGE, sizeof MESSAGE);
    const sha512_digest r = sha512_final(&state);
    std::copy(r.begin(), r.end(), nonce.begin());
    crypto_wipe(h.data(), h.size());

    scrub_stack();
    at_depth(sign);
    for (std::size_t at = 0; at < 64; at += 16) {
        EXPECT_FALSE(stack_holds(expanded.data() + at, 16)) << "bytes " << at << ".. of SHA-512(seed)";
        EXPECT_FALSE(stack_holds(nonce.data() + at, 16)) << "bytes " << at << ".. of the nonce's hash";
    }
    EXPECT_FALSE(stack_holds(SEED, 16)) << "the seed";
    EXPECT_TRUE(ed25519_verify(public_key, MESSAGE, sizeof MESSAGE, signature));
}

TEST(CryptoWipe, HashStatesAreZeroAfterTheirFinalCall)
{
    const std::uint8_t zeros[sizeof(sha512_state)] = {0};
    sha512_state s512;
    sha512_init(&s512);
    sha512_update(&s512, PATTERN, sizeof PATTERN);
    sha512_final(&s512);
    EXPECT_EQ(std::memcmp(&s512, zeros, sizeof s512), 0);
    sha256_state s256;
    sha256_init(&s256);
    sha256_update(&s256, PATTERN, sizeof PATTERN);
    sha256_final(&s256);
    EXPECT_EQ(std::memcmp(&s256, zeros, sizeof s256), 0);
}

}  // namespace
