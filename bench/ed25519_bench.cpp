// Ed25519 key derivation, signing and verification beside OpenSSL's, and
// SHA-512 beside OpenSSL's. The message is a 3.0 token's M for a 6-byte
// name: "3.0", 0, the name, 0, a 10-digit time, 0.
#include "ed25519.h"
#include "sha512.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

const std::uint8_t SEED[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::uint8_t MESSAGE[] = "3.0\0jsmith\0" "1766275200";  // the array's own 0 ends it
const std::size_t MESSAGE_SIZE = sizeof MESSAGE;

void BM_ed25519_public_key(benchmark::State& state)
{
    std::uint8_t pk[32];
    for (auto _ : state) {
        ed25519_public_key(SEED, pk);
        benchmark::DoNotOptimize(pk);
        benchmark::ClobberMemory();
    }
}

void BM_ed25519_sign(benchmark::State& state)
{
    std::uint8_t pk[32], sig[64];
    ed25519_public_key(SEED, pk);
    for (auto _ : state) {
        ed25519_sign(SEED, pk, MESSAGE, MESSAGE_SIZE, sig);
        benchmark::DoNotOptimize(sig);
        benchmark::ClobberMemory();
    }
}

void BM_ed25519_verify(benchmark::State& state)
{
    std::uint8_t pk[32], sig[64];
    ed25519_public_key(SEED, pk);
    ed25519_sign(SEED, pk, MESSAGE, MESSAGE_SIZE, sig);
    for (auto _ : state) {
        bool ok = ed25519_verify(pk, MESSAGE, MESSAGE_SIZE, sig);
        benchmark::DoNotOptimize(ok);
    }
}

EVP_PKEY* openssl_key()
{
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, SEED, sizeof SEED);
}

void BM_openssl_ed25519_public_key(benchmark::State& state)
{
    for (auto _ : state) {
        // Making the key object derives the public key.
        EVP_PKEY* key = openssl_key();
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
    }
}

void BM_openssl_ed25519_sign(benchmark::State& state)
{
    EVP_PKEY* key = openssl_key();
    std::uint8_t sig[64];
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t n = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &n, MESSAGE, MESSAGE_SIZE);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
        benchmark::ClobberMemory();
    }
    EVP_PKEY_free(key);
}

void BM_openssl_ed25519_verify(benchmark::State& state)
{
    EVP_PKEY* key = openssl_key();
    std::uint8_t pk[32], sig[64];
    ed25519_public_key(SEED, pk);
    ed25519_sign(SEED, pk, MESSAGE, MESSAGE_SIZE, sig);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, sizeof pk);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub);
        int ok = EVP_DigestVerify(ctx, sig, sizeof sig, MESSAGE, MESSAGE_SIZE);
        EVP_MD_CTX_free(ctx);
        if (ok != 1)
            state.SkipWithError("OpenSSL refused our signature");
        benchmark::DoNotOptimize(ok);
    }
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
}

void BM_sha512(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        sha512_digest d = sha512(in.data(), in.size());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl_sha512(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint8_t out[64];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sha512(), nullptr);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_ed25519_public_key);
BENCHMARK(BM_openssl_ed25519_public_key);
BENCHMARK(BM_ed25519_sign);
BENCHMARK(BM_openssl_ed25519_sign);
BENCHMARK(BM_ed25519_verify);
BENCHMARK(BM_openssl_ed25519_verify);
BENCHMARK(BM_sha512)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_sha512)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_MAIN();
