// SHA-256 and HMAC-SHA-256 beside OpenSSL's, and the seal of one 2.0 token:
// the key derivation that every key load pays, issuing and opening.
#include "mime64_new.h"
#include "sha256.h"
#include "token.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace {

const std::uint8_t KEY[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                              0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void BM_sha256(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        sha256_digest d = sha256(in.data(), in.size());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl_sha256(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint8_t out[32];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_hmac_sha256(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        sha256_digest d = hmac_sha256(KEY, sizeof KEY, in.data(), in.size());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl_hmac_sha256(benchmark::State& state)
{
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint8_t out[32];
    unsigned n = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), KEY, sizeof KEY, in.data(), in.size(), out, &n);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What every key load adds for 2.0: the seal key from the 24 key bytes.
void BM_token_seal_key(benchmark::State& state)
{
    for (auto _ : state) {
        sha256_digest k = token_seal_key(KEY, sizeof KEY);
        benchmark::DoNotOptimize(k.data());
        benchmark::ClobberMemory();
    }
}

void BM_sealed_token_issue_and_open(benchmark::State& state)
{
    const sha256_digest seal_key = token_seal_key(KEY, sizeof KEY);
    std::vector<std::uint8_t> decoded, message;
    for (auto _ : state) {
        const std::string text = IssueSealedToken(seal_key, "jsmith", "1766275200");
        int count = 0;
        b64_decode(text.c_str(), text.size(), decoded, count);
        const sealed_status s = OpenSealedToken(seal_key, decoded.size(), decoded.data(), message);
        benchmark::DoNotOptimize(s);
    }
}

}  // namespace

// 22 and 38 bytes: M and the whole of a 2.0 token of a 6-byte name.
BENCHMARK(BM_sha256)->Arg(22)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_sha256)->Arg(22)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_hmac_sha256)->Arg(22)->Arg(1024);
BENCHMARK(BM_openssl_hmac_sha256)->Arg(22)->Arg(1024);
BENCHMARK(BM_token_seal_key);
BENCHMARK(BM_sealed_token_issue_and_open);
BENCHMARK_MAIN();
