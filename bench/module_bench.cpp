// The gateway module's cost per logon, in rounds that interleave the cases so
// that a busy machine slows them alike; it prints the median time of each and
// the ratios of the medians:
//   bare    fopen, fgets, fclose of the key file: what a logon cannot avoid
//   off     one accepted XGDKExtSubmit of a 1.0 token with the log off
//   on      the same with the log on
//   floor   the call with the log off plus what the log alone cannot avoid:
//           one locked open, write and close of as many bytes as a logged
//           call appends (timed apart, as `log io`, and added)
//   2.0 off, 2.0 on   the same with a sealed 2.0 token
//   3.0 off, 3.0 on   the same with a signed 3.0 token (its public key
//                     written beside the key file)
//   pub     fopen, fgets, fclose of the public key file
//   3.0 in the rotation window, the log off, a previous public key beside
//   the public key, rotated now: a token accepted under the previous key,
//   one signed under neither key (refused), one signed under the public key
//   but too old (refused)
//   3.1 off            one accepted 3.1 token, the log off, no replay store
//   3.1 single-use     the same with ~kx_auth_token_single_use: a new token
//                      each call, entered in the store (made beside the key
//                      file before the first round, so that its making is
//                      not timed)
//   module_bench LIBRARY [ROUNDS [CALLS]]
// The module is loaded as the host loads it. The key files are written at
// the module's built-in path, the log beside it (under the build's install
// directory, whose folders are made when missing), and removed again at the
// end.
#include "bench_timing.h"
#include "keyfile.h"
#include "layout.h"
#include "platform.h"
#include "signkey.h"
#include "token.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define BENCH_STDCALL __stdcall
#else
#include <dlfcn.h>
#define BENCH_STDCALL
#endif

namespace {

typedef std::uintptr_t word;
typedef const char16_t* (*lookup_fn)(word context, const char16_t* name, word eight);
struct host_interface {
    word context;
    lookup_fn lookup;
};
typedef std::int32_t(BENCH_STDCALL* submit_fn)(word, const host_interface*, const char16_t*, const char16_t*, word,
                                               word, std::uint32_t*, const std::uint32_t*);

std::u16string log_name, store_name;
bool log_on = false, store_on = false;

// As cheap as a host's lookup can be: the two names differ at their fifth
// character; the store's name is compared only while it is asked for.
const char16_t* lookup(word, const char16_t* name, word)
{
    if (log_on && name[4] == u'd')
        return log_name.c_str();
    if (store_on && std::u16string(name) == u"~kx_auth_token_single_use")
        return store_name.c_str();
    return nullptr;
}

// A 3.1 token for /sap with the nonce of `serial`, which no other token has.
std::u16string bound_token(const signing_key& pair, const std::string& now, std::uint64_t serial)
{
    token_binding binding{"/sap", {}};
    for (std::size_t i = 0; i < TOKEN_NONCE_SIZE; ++i)
        binding.nonce[i] = static_cast<std::uint8_t>(i < 8 ? serial >> (8 * i) : 0x5a);
    std::u16string text;
    for (char c : IssueBoundToken(pair.seed, pair.public_key.data(), "jsmith", now.c_str(), binding))
        text += static_cast<char16_t>(c);
    return text;
}

std::u16string widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// A signing key pair made from `seed_byte`.
signing_key key_pair(int seed_byte)
{
    signing_key pair{};
    for (int i = 0; i < ED25519_SEED_SIZE; ++i)
        pair.seed[i] = static_cast<std::uint8_t>(i * 7 + seed_byte);
    ed25519_public_key(pair.seed, pair.public_key.data());
    return pair;
}

bool write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && whole;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: module_bench LIBRARY [ROUNDS [CALLS]]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 2000;
#if defined(_WIN32)
    void* library = reinterpret_cast<void*>(LoadLibraryA(argv[1]));
    void* entry =
        library ? reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), "XGDKExtSubmit")) : nullptr;
    submit_fn submit = reinterpret_cast<submit_fn>(entry);
#else
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    submit_fn submit = library ? reinterpret_cast<submit_fn>(dlsym(library, "XGDKExtSubmit")) : nullptr;
#endif
    if (!submit || rounds < 1 || calls < 1) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 3;
    }

    const char* key_path = plat_module_key_path();
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(key_path).parent_path(), made);
    if (!write_text(key_path, "ASNFZ4mrze8jRWeJq83vAUVniavN7wEj")) {
        std::fprintf(stderr, "cannot write the key file %s\n", key_path);
        return 3;
    }
    // The public key, the previous one (rotated now) and a third that
    // neither file holds.
    const signing_key pair = key_pair(1), previous_pair = key_pair(2), other_pair = key_pair(3);
    const std::string public_path = path_beside(key_path, LAYOUT_PUBLIC_KEY_FILE);
    const std::string previous_path = previous_public_key_path(public_path);
    if (!write_text(public_path, sign_file_text(pair.public_key.data()) + "\n") ||
        !write_text(previous_path,
                    previous_key_text(sign_file_text(previous_pair.public_key.data()), plat_time_now()))) {
        std::fprintf(stderr, "cannot write the public key files %s and %s\n", public_path.c_str(),
                     previous_path.c_str());
        return 3;
    }
    const std::string log_path = std::string(key_path) + ".bench.log";
    log_name = widen(log_path);

    const std::optional<shared_key> shared = load_shared_key(key_path, nullptr);
    const host_interface host{0, lookup};
    const std::uint32_t skip = 0;
    std::int32_t refused = 0;

    // What one logged call appends, 1.0 and 2.0 alike to within a few bytes:
    // the bytes the log's own syscalls are timed with, to a file of their own.
    const std::string floor_path = std::string(key_path) + ".floor.log";
    std::string floor_bytes;
    {
        const std::string now = std::to_string(plat_time_now());
        const std::u16string token = widen(IssueToken(&shared->schedule, "1.0", "jsmith", now.c_str()));
        std::uint32_t status = 0;
        log_on = true;
        std::remove(log_path.c_str());
        refused += submit(0, &host, u"jsmith", token.c_str(), 0, 0, &status, &skip);
        std::FILE* written = std::fopen(log_path.c_str(), "rb");
        char chunk[4096];
        std::size_t got = 0;
        while (written && (got = std::fread(chunk, 1, sizeof chunk, written)) > 0)
            floor_bytes.append(chunk, got);
        if (written)
            std::fclose(written);
        std::remove(log_path.c_str());
        if (floor_bytes.empty()) {
            std::fprintf(stderr, "a logged call wrote nothing to %s\n", log_path.c_str());
            return 3;
        }
    }

    enum {
        BARE,
        OFF,
        ON,
        LOG_IO,
        SEALED_OFF,
        SEALED_ON,
        SIGNED_OFF,
        SIGNED_ON,
        PUBLIC_BARE,
        SIGNED_PREVIOUS,
        SIGNED_NEITHER,
        SIGNED_TOO_OLD,
        BOUND_OFF,
        BOUND_SINGLE_USE,
        KINDS
    };
    // The store, made by one logon before the rounds.
    const std::string store_path = std::string(key_path) + ".bench.store";
    store_name = widen(store_path);
    std::remove(store_path.c_str());
    std::uint64_t serial = 0;
    {
        std::uint32_t status = 0;
        store_on = true;
        refused += submit(0, &host, u"jsmith", bound_token(pair, std::to_string(plat_time_now()), serial++).c_str(), 0,
                          0, &status, &skip);
        store_on = false;
    }
    std::vector<double> times[KINDS];
    for (int round = 0; round < rounds; ++round) {
        // Fresh tokens each round keep them well inside their age.
        const std::string now = std::to_string(plat_time_now());
        const std::u16string token_1_0 = widen(IssueToken(&shared->schedule, "1.0", "jsmith", now.c_str()));
        const std::u16string token_2_0 = widen(IssueSealedToken(shared_key_seal(*shared), "jsmith", now.c_str()));
        const std::u16string token_3_0 =
            widen(IssueSignedToken(pair.seed, pair.public_key.data(), "jsmith", now.c_str()));
        const std::string old = std::to_string(plat_time_now() - 4000);
        const std::u16string signed_tokens[] = {
            widen(IssueSignedToken(previous_pair.seed, previous_pair.public_key.data(), "jsmith", now.c_str())),
            widen(IssueSignedToken(other_pair.seed, other_pair.public_key.data(), "jsmith", now.c_str())),
            widen(IssueSignedToken(pair.seed, pair.public_key.data(), "jsmith", old.c_str()))};
        const std::u16string token_3_1 = bound_token(pair, now, serial++);
        // Each single-use logon a token of its own, made before the timing.
        std::vector<std::u16string> single_use;
        single_use.reserve(static_cast<std::size_t>(calls));
        for (int i = 0; i < calls; ++i)
            single_use.push_back(bound_token(pair, now, serial++));
        for (int kind = 0; kind < KINDS; ++kind) {
            log_on = kind == ON || kind == SEALED_ON || kind == SIGNED_ON;
            store_on = kind == BOUND_SINGLE_USE;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) {
                if (kind == LOG_IO) {
                    plat_append_file f;
                    if (!plat_append_open(floor_path.c_str(), &f) ||
                        !plat_append_write(f, floor_bytes.data(), floor_bytes.size()))
                        ++refused;
                    plat_append_close(&f);
                } else if (kind == BARE || kind == PUBLIC_BARE) {
                    std::FILE* f = std::fopen(kind == BARE ? key_path : public_path.c_str(), "r");
                    char line[1024];
                    if (!f || !std::fgets(line, sizeof line, f))
                        ++refused;
                    if (f)
                        std::fclose(f);
                } else if (kind == BOUND_OFF || kind == BOUND_SINGLE_USE) {
                    std::uint32_t status = 0;
                    const std::u16string& password = kind == BOUND_OFF ? token_3_1 : single_use[i];
                    refused += submit(0, &host, u"jsmith", password.c_str(), 0, 0, &status, &skip);
                } else if (kind >= SIGNED_PREVIOUS) {
                    // Accepted (0) under the previous key, refused (4) otherwise.
                    std::uint32_t status = 0;
                    const std::int32_t got =
                        submit(0, &host, u"jsmith", signed_tokens[kind - SIGNED_PREVIOUS].c_str(), 0, 0, &status, &skip);
                    refused += got != (kind == SIGNED_PREVIOUS ? 0 : 4);
                } else {
                    std::uint32_t status = 0;
                    const std::u16string& password = kind == SEALED_OFF || kind == SEALED_ON   ? token_2_0
                                                     : kind == SIGNED_OFF || kind == SIGNED_ON ? token_3_0
                                                                                               : token_1_0;
                    refused += submit(0, &host, u"jsmith", password.c_str(), 0, 0, &status, &skip);
                }
            }
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
            times[kind].push_back(ns);
        }
        std::remove(log_path.c_str());
        std::remove(floor_path.c_str());
    }
    store_on = false;
    std::remove(key_path);
    std::remove(public_path.c_str());
    std::remove(previous_path.c_str());
    std::remove(store_path.c_str());
    if (refused != 0) {
        std::fprintf(stderr, "%d calls failed\n", static_cast<int>(refused));
        return 1;
    }
    const double b = median(times[BARE]), f = median(times[OFF]), n = median(times[ON]);
    const double io = median(times[LOG_IO]);
    const double sf = median(times[SEALED_OFF]), sn = median(times[SEALED_ON]);
    const double gf = median(times[SIGNED_OFF]), gn = median(times[SIGNED_ON]);
    std::printf("medians over %d rounds of %d calls\n", rounds, calls);
    std::printf("bare key read           %9.0f ns\n", b);
    std::printf("submit 1.0, log off     %9.0f ns   %.2fx the bare read\n", f, f / b);
    std::printf("submit 1.0, log on      %9.0f ns   %.2fx the call with the log off\n", n, n / f);
    std::printf("log io (%4zu bytes)      %9.0f ns   one locked open, write and close\n", floor_bytes.size(), io);
    std::printf("1.0 log on / its floor  %9.2f x    floor = log off + log io = %.0f ns\n", n / (f + io), f + io);
    std::printf("2.0 log on / its floor  %9.2f x    floor = log off + log io = %.0f ns\n", sn / (sf + io), sf + io);
    std::printf("submit 2.0, log off     %9.0f ns   %.2fx the 1.0 call\n", sf, sf / f);
    std::printf("submit 2.0, log on      %9.0f ns   %.2fx the 1.0 call\n", sn, sn / n);
    std::printf("submit 3.0, log off     %9.0f ns   %.2fx the 2.0 call\n", gf, gf / sf);
    std::printf("submit 3.0, log on      %9.0f ns   %.2fx the 2.0 call\n", gn, gn / sn);
    const double pb = median(times[PUBLIC_BARE]);
    std::printf("bare public key read    %9.0f ns   the 3.0 call is %.2fx it\n", pb, gf / pb);
    std::printf("3.0 in the rotation window, log off:\n");
    const char* const window[] = {"accepted under the previous key", "refused, signed under neither key",
                                  "refused, too old"};
    for (int kind = SIGNED_PREVIOUS; kind <= SIGNED_TOO_OLD; ++kind) {
        const double t = median(times[kind]);
        std::printf("  %-34s %9.0f ns   %.2fx the accepted 3.0 call\n", window[kind - SIGNED_PREVIOUS], t, t / gf);
    }
    const double bf = median(times[BOUND_OFF]), bs = median(times[BOUND_SINGLE_USE]);
    std::printf("submit 3.1, log off     %9.0f ns   %.2fx the 3.0 call\n", bf, bf / gf);
    std::printf("submit 3.1 single-use   %9.0f ns   %.2fx the same logon without the store (+%.0f ns)\n", bs,
                bs / bf, bs - bf);
    return 0;
}
