// Triple-DES ECB throughput of des_crypt beside OpenSSL's EVP_des_ede3_ecb,
// and one token issued and read back.
#include "des.h"
#include "mime64_new.h"
#include "token.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

const std::uint8_t KEY[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                              0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void BM_des_crypt_3des_ecb(benchmark::State& state)
{
    des_key_schedule ks{};
    des_set_keys(KEY, 3, &ks);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
    for (auto _ : state) {
        des_crypt(DES_ENCRYPT, &ks, nullptr, in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl_3des_ecb(benchmark::State& state)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, KEY, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size() + 8);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Key setup: what every key load pays, since the key is never cached.
void BM_des_set_keys(benchmark::State& state)
{
    des_key_schedule ks{};
    for (auto _ : state) {
        des_set_keys(KEY, 3, &ks);
        benchmark::DoNotOptimize(ks.subkeys);
        benchmark::ClobberMemory();
    }
}

void BM_openssl_3des_key_setup(benchmark::State& state)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, KEY, nullptr);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
}

void BM_token_issue_and_read(benchmark::State& state)
{
    des_key_schedule ks{};
    des_set_keys(KEY, 3, &ks);
    for (auto _ : state) {
        const std::string text = IssueToken(&ks, "1.0", "jsmith", "1766275200");
        std::optional<std::vector<std::uint8_t>> data;
        DecryptToken(&ks, text.c_str(), data);
        const TokenData t = GetToken(data->size(), data->data(), nullptr);
        benchmark::DoNotOptimize(t.ctime);
    }
}

}  // namespace

// 24 bytes: one token of a user name of up to 8 bytes; 256 bytes: the
// longest token (32 blocks).
BENCHMARK(BM_des_crypt_3des_ecb)->Arg(8)->Arg(24)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_openssl_3des_ecb)->Arg(8)->Arg(24)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_des_set_keys);
BENCHMARK(BM_openssl_3des_key_setup);
BENCHMARK(BM_token_issue_and_read);
BENCHMARK_MAIN();
