// Ed25519 key derivation, signing and verification, in rounds that
// interleave the cases (bench_timing.h), the median time of one call of
// each; on the native build beside libsodium's and OpenSSL's (3, with its
// key and context made once and reused), with the ratios of the medians,
// and SHA-512 beside OpenSSL's:
//   ed25519_bench [ROUNDS [CALLS]]    native: ours, libsodium's, OpenSSL's
//   ed25519_timing [ROUNDS [CALLS]]   either build: ours alone
// The message is a 3.0 token's M for a 6-byte name. "verify" is the
// gateway's case, a public key read before (its table kept); "verify, new
// key" cycles through three keys, so that each call makes its key's table.
#include "bench_timing.h"
#include "ed25519.h"
#include "sha512.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if TARVOLIN_BENCH_REFERENCES
#include <openssl/evp.h>
#include <sodium.h>
#endif

namespace {

const std::uint8_t SEED[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// "3.0", 0, the name, 0, a 10-digit time, 0 (the array's own).
const std::uint8_t MESSAGE[] = "3.0\0jsmith\0" "1766275200";
const std::size_t MESSAGE_SIZE = sizeof MESSAGE;

struct bench_case {
    std::string name;
    std::function<void()> run;
    std::vector<double> times;
};

volatile unsigned sink = 0;

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
    if (rounds < 1 || calls < 1) {
        std::fprintf(stderr, "usage: %s [ROUNDS [CALLS]]\n", argv[0]);
        return 2;
    }
    std::uint8_t pk[32], sig[64];
    ed25519_public_key(SEED, pk);
    ed25519_sign(SEED, pk, MESSAGE, MESSAGE_SIZE, sig);
    // Three more keys and their signatures, for the calls that make a table.
    std::uint8_t other_pk[3][32], other_sig[3][64];
    for (int k = 0; k < 3; ++k) {
        std::uint8_t seed[32];
        std::memcpy(seed, SEED, sizeof seed);
        seed[0] = static_cast<std::uint8_t>(seed[0] + k + 1);
        ed25519_public_key(seed, other_pk[k]);
        ed25519_sign(seed, other_pk[k], MESSAGE, MESSAGE_SIZE, other_sig[k]);
    }
    if (!ed25519_verify(pk, MESSAGE, MESSAGE_SIZE, sig)) {
        std::fprintf(stderr, "%s: our own signature does not verify\n", argv[0]);
        return 1;
    }
    int next_key = 0;
    std::vector<bench_case> cases = {
        {"public key", [&] { ed25519_public_key(SEED, pk); sink = sink + pk[0]; }, {}},
        {"sign", [&] { ed25519_sign(SEED, pk, MESSAGE, MESSAGE_SIZE, sig); sink = sink + sig[0]; }, {}},
        {"verify", [&] { sink = sink + ed25519_verify(pk, MESSAGE, MESSAGE_SIZE, sig); }, {}},
        {"verify, new key",
         [&] {
             sink = sink + ed25519_verify(other_pk[next_key], MESSAGE, MESSAGE_SIZE, other_sig[next_key]);
             next_key = (next_key + 1) % 3;
         },
         {}},
    };

#if TARVOLIN_BENCH_REFERENCES
    if (sodium_init() < 0) {
        std::fprintf(stderr, "%s: libsodium does not start\n", argv[0]);
        return 1;
    }
    std::uint8_t sodium_pk[32], sodium_sk[64], sodium_sig[64];
    crypto_sign_seed_keypair(sodium_pk, sodium_sk, SEED);
    EVP_PKEY* ossl_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, SEED, sizeof SEED);
    EVP_PKEY* ossl_pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, sizeof pk);
    EVP_MD_CTX* sign_ctx = EVP_MD_CTX_new();
    EVP_MD_CTX* verify_ctx = EVP_MD_CTX_new();
    std::uint8_t ossl_sig[64];
    bool agree = std::memcmp(sodium_pk, pk, 32) == 0 && crypto_sign_verify_detached(sig, MESSAGE, MESSAGE_SIZE, pk) == 0;
    const auto ossl_verify = [&] {
        return EVP_DigestVerifyInit(verify_ctx, nullptr, nullptr, nullptr, ossl_pub) == 1 &&
               EVP_DigestVerify(verify_ctx, sig, sizeof sig, MESSAGE, MESSAGE_SIZE) == 1;
    };
    agree = agree && ossl_key && ossl_pub && ossl_verify();
    if (!agree) {
        std::fprintf(stderr, "%s: libsodium or OpenSSL does not agree with our key or signature\n", argv[0]);
        return 1;
    }
    std::vector<bench_case> references = {
        {"libsodium public key",
         [&] { crypto_sign_seed_keypair(sodium_pk, sodium_sk, SEED); sink = sink + sodium_pk[0]; }, {}},
        {"libsodium sign",
         [&] { crypto_sign_detached(sodium_sig, nullptr, MESSAGE, MESSAGE_SIZE, sodium_sk); sink = sink + sodium_sig[0]; },
         {}},
        {"libsodium verify", [&] { sink = sink + (crypto_sign_verify_detached(sig, MESSAGE, MESSAGE_SIZE, pk) == 0); }, {}},
        // Making the key object derives the public key.
        {"OpenSSL public key",
         [&] {
             EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, SEED, sizeof SEED);
             sink = sink + (key != nullptr);
             EVP_PKEY_free(key);
         },
         {}},
        {"OpenSSL sign",
         [&] {
             std::size_t n = sizeof ossl_sig;
             sink = sink + (EVP_DigestSignInit(sign_ctx, nullptr, nullptr, nullptr, ossl_key) == 1 &&
                            EVP_DigestSign(sign_ctx, ossl_sig, &n, MESSAGE, MESSAGE_SIZE) == 1);
         },
         {}},
        {"OpenSSL verify", [&] { sink = sink + ossl_verify(); }, {}},
    };
    cases.insert(cases.end(), references.begin(), references.end());
    for (const std::size_t size : {64, 1024, 16384}) {
        const std::vector<std::uint8_t> in(size, 0x5a);
        cases.push_back({"SHA-512 " + std::to_string(size) + " bytes",
                         [in] {
                             const sha512_digest d = sha512(in.data(), in.size());
                             sink = sink + d[0];
                         },
                         {}});
        cases.push_back({"OpenSSL SHA-512 " + std::to_string(size) + " bytes",
                         [in] {
                             std::uint8_t out[64];
                             unsigned n = 0;
                             EVP_Digest(in.data(), in.size(), out, &n, EVP_sha512(), nullptr);
                             sink = sink + out[0];
                         },
                         {}});
    }
#endif

    for (int r = 0; r < rounds; ++r)
        for (bench_case& c : cases)
            c.times.push_back(microseconds_per_call(calls, c.run));
    std::printf("medians over %d rounds of %d calls\n", rounds, calls);
    for (const bench_case& c : cases)
        std::printf("%-34s %9.2f us\n", c.name.c_str(), median(c.times));

#if TARVOLIN_BENCH_REFERENCES
    const auto at = [&](const char* name) {
        for (const bench_case& c : cases)
            if (c.name == name)
                return median(c.times);
        return 0.0;
    };
    const struct {
        const char* ours;
        const char* theirs;
    } ratios[] = {
        {"verify", "libsodium verify"},
        {"verify", "OpenSSL verify"},
        {"verify, new key", "libsodium verify"},
        {"public key", "OpenSSL public key"},
        {"sign", "OpenSSL sign"},
        {"public key", "libsodium public key"},
        {"sign", "libsodium sign"},
    };
    std::printf("ratios of the medians\n");
    for (const auto& q : ratios)
        std::printf("%-16s / %-22s %6.2f\n", q.ours, q.theirs, at(q.ours) / at(q.theirs));
    EVP_MD_CTX_free(sign_ctx);
    EVP_MD_CTX_free(verify_ctx);
    EVP_PKEY_free(ossl_pub);
    EVP_PKEY_free(ossl_key);
#endif
    return 0;
}
