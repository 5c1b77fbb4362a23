// Ed25519 key derivation, signing and verification, timed on either build
// (the Windows build has neither Google Benchmark nor OpenSSL: ed25519_bench
// sets these beside OpenSSL's on the native one). Rounds interleave the
// three, so that a busy machine slows them alike; it prints the median time
// of one call of each:
//   ed25519_timing [ROUNDS [CALLS]]
#include "ed25519.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const std::uint8_t SEED[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// A 3.0 token's M for a 6-byte name (the array's own 0 ends it).
const std::uint8_t MESSAGE[] = "3.0\0jsmith\0" "1766275200";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double microseconds_per_call(int calls, F f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
    if (rounds < 1 || calls < 1) {
        std::fprintf(stderr, "usage: ed25519_timing [ROUNDS [CALLS]]\n");
        return 2;
    }
    std::uint8_t pk[32], sig[64];
    ed25519_public_key(SEED, pk);
    ed25519_sign(SEED, pk, MESSAGE, sizeof MESSAGE, sig);
    if (!ed25519_verify(pk, MESSAGE, sizeof MESSAGE, sig)) {
        std::fprintf(stderr, "ed25519_timing: our own signature does not verify\n");
        return 1;
    }
    std::vector<double> key_times, sign_times, verify_times;
    volatile int sink = 0;
    for (int r = 0; r < rounds; ++r) {
        key_times.push_back(microseconds_per_call(calls, [&] {
            ed25519_public_key(SEED, pk);
            sink = sink + pk[0];
        }));
        sign_times.push_back(microseconds_per_call(calls, [&] {
            ed25519_sign(SEED, pk, MESSAGE, sizeof MESSAGE, sig);
            sink = sink + sig[0];
        }));
        verify_times.push_back(microseconds_per_call(calls, [&] {
            sink = sink + ed25519_verify(pk, MESSAGE, sizeof MESSAGE, sig);
        }));
    }
    std::printf("public key  %8.1f us\n", median(key_times));
    std::printf("sign        %8.1f us\n", median(sign_times));
    std::printf("verify      %8.1f us\n", median(verify_times));
    return 0;
}
