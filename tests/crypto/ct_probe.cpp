// One case of the constant-time check, run under valgrind's memcheck by
// test_constant_time.py: the secret bytes are marked undefined
// (VALGRIND_MAKE_MEM_UNDEFINED), so that memcheck reports every branch and
// every memory address that depends on them. Built against the library's
// own probe build (TARVOLIN_CT_PROBE, see ct_probe.h).
//   ct_probe CASE
// Outside valgrind the marks do nothing and every case simply runs.
#include "des.h"
#include "ed25519.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "sha256.h"
#include "signkey.h"
#include "token.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::uint8_t KEY24[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                                0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
const std::uint8_t SEED[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::uint8_t MESSAGE[] = "3.0\0jsmith\0" "1766275200";

void secret(void* data, std::size_t length)
{
    VALGRIND_MAKE_MEM_UNDEFINED(data, length);
}

// What a caller may do with a result: it is public once made (a signature,
// a public key), but this check is not about it. Marked defined so that the
// program's own use of it is not reported.
void declassify(const void* data, std::size_t length)
{
    VALGRIND_MAKE_MEM_DEFINED(data, length);
}

// The faults the check is for, put in on purpose: the harness must report
// both, or it proves nothing. An early exit at the first differing byte,
__attribute__((noinline)) bool leaky_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// and a table entry chosen by a secret byte.
__attribute__((noinline)) unsigned leaky_lookup(const std::uint8_t* key)
{
    static const unsigned table[256] = {1, 2, 3};
    return table[key[1]];
}

int run(const std::string& name)
{
    if (name == "ed25519_public_key") {
        std::uint8_t seed[32], pk[32];
        std::memcpy(seed, SEED, sizeof seed);
        secret(seed, sizeof seed);
        ed25519_public_key(seed, pk);
        declassify(pk, sizeof pk);
        std::printf("%02x\n", pk[0]);
    } else if (name == "ed25519_sign") {
        std::uint8_t seed[32], pk[32], sig[64];
        std::memcpy(seed, SEED, sizeof seed);
        ed25519_public_key(seed, pk);
        secret(seed, sizeof seed);
        ed25519_sign(seed, pk, MESSAGE, sizeof MESSAGE, sig);
        declassify(sig, sizeof sig);
        std::printf("%02x\n", sig[0]);
    } else if (name == "equal_constant_time") {
        // Two secrets that differ only in their last byte, and equal ones.
        std::uint8_t a[16], b[16], c[16];
        std::memcpy(a, KEY24, 16);
        std::memcpy(b, KEY24, 16);
        std::memcpy(c, KEY24, 16);
        c[15] ^= 1;
        secret(a, 16);
        secret(b, 16);
        secret(c, 16);
        bool same = equal_constant_time(a, b, 16), differ = equal_constant_time(a, c, 16);
        declassify(&same, sizeof same);
        declassify(&differ, sizeof differ);
        std::printf("%d %d\n", same, differ);
    } else if (name == "seal_key") {
        // The 2.0 seal key from the 24 key bytes (HMAC-SHA-256 under them),
        // and a seal made under it.
        std::uint8_t key[24];
        std::memcpy(key, KEY24, sizeof key);
        secret(key, sizeof key);
        sha256_digest seal_key = token_seal_key(key, sizeof key);
        sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), MESSAGE, sizeof MESSAGE);
        declassify(seal.data(), seal.size());
        std::printf("%02x\n", seal[0]);
    } else if (name == "seal_open") {
        // OpenSealedToken under a secret seal key: a token whose seal holds,
        // and one whose last seal byte is wrong.
        sha256_digest seal_key = token_seal_key(KEY24, sizeof KEY24);
        const std::uint8_t m[] = "2.0\0jsmith\0" "1766275200";
        std::vector<std::uint8_t> good(m, m + sizeof m);
        const sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), m, sizeof m);
        good.insert(good.end(), seal.begin(), seal.begin() + TOKEN_SEAL_SIZE);
        std::vector<std::uint8_t> bad = good;
        bad.back() ^= 1;
        secret(seal_key.data(), seal_key.size());
        std::vector<std::uint8_t> message;
        const sealed_status a = OpenSealedToken(seal_key, good.size(), good.data(), message);
        const sealed_status b = OpenSealedToken(seal_key, bad.size(), bad.data(), message);
        std::printf("%d %d\n", a, b);
        if (a != SEALED_OK || b != SEALED_BROKEN)
            return 1;
    } else if (name == "seal_cache") {
        // The seal states kept between logons: a secret key asked for
        // (derived and kept), asked for again (found by its bytes), and a
        // key that differs in its last byte only (derived, beside it); each
        // opens a token sealed under its own key.
        const std::uint8_t m[] = "2.0\0jsmith\0" "1766275200";
        int wrong = 0;
        for (int round = 0; round < 3; ++round) {
            shared_key key{};
            std::memcpy(key.bytes.data(), KEY24, sizeof KEY24);
            if (round == 2)
                key.bytes[23] ^= 1;
            const sha256_digest seal_key = token_seal_key(key.bytes.data(), key.bytes.size());
            std::vector<std::uint8_t> token(m, m + sizeof m);
            const sha256_digest seal = hmac_sha256(seal_key.data(), seal_key.size(), m, sizeof m);
            token.insert(token.end(), seal.begin(), seal.begin() + TOKEN_SEAL_SIZE);
            secret(key.bytes.data(), key.bytes.size());
            seal_key_states states;
            shared_key_seal_states(key, &states);
            std::vector<std::uint8_t> message;
            wrong += OpenSealedTokenPrepared(states, token.size(), token.data(), message) != SEALED_OK;
        }
        std::printf("%d\n", wrong);
        if (wrong != 0)
            return 1;
    } else if (name == "key_file_line" || name == "b64_decode_table") {
        // A key file's first line, its 24 bytes' text and a line end, read
        // as the key readers read it (measured, decoded, and the kinds of its
        // characters counted for the report), and by the table decoder that
        // every other text goes through (flagged: it looks each character up).
        std::string line = b64_encode(KEY24, sizeof KEY24) + "\r\n";
        secret(&line[0], line.size());
        key_file_report report{};
        std::optional<std::vector<std::uint8_t>> bytes(std::in_place);
        if (name == "key_file_line") {
            bytes = key_file_line_bytes(line.c_str(), static_cast<long>(line.size()), &report);
        } else {
            int count = 0;
            b64_decode(line.data(), line.size(), *bytes, count);
        }
        declassify(bytes->data(), bytes->size());
        std::printf("%zu %zu %02x\n", bytes->size(), report.outside_alphabet, (*bytes)[0]);
        if (bytes->size() != sizeof KEY24 || std::memcmp(bytes->data(), KEY24, sizeof KEY24) != 0)
            return 1;
    } else if (name == "sign_file_line") {
        // The signing key file's line as its reader takes it, and a line
        // one bit away in its last value, which is refused.
        for (int round = 0; round < 2; ++round) {
            std::string line = b64_encode(SEED, sizeof SEED) + "\n";
            if (round == 1)
                line[42] = line[42] == 'A' ? 'B' : 'A';
            secret(&line[0], line.size());
            std::uint8_t seed[32] = {0};
            sign_file_status status = SIGN_FILE_OK;
            const bool read = sign_file_line_key(line.c_str(), static_cast<long>(line.size()), seed, &status);
            declassify(seed, sizeof seed);
            std::printf("%d %d %02x\n", read, status, seed[0]);
            if (read != (round == 0) || (read && std::memcmp(seed, SEED, sizeof seed) != 0))
                return 1;
        }
    } else if (name == "des_key_schedule") {
        std::uint8_t key[24];
        std::memcpy(key, KEY24, sizeof key);
        secret(key, sizeof key);
        des_key_schedule schedule;
        if (!des_set_keys(key, 3, &schedule))
            return 1;
        declassify(&schedule, sizeof schedule);
        std::printf("%08x\n", schedule.subkeys[0]);
    } else if (name == "deliberate_branch" || name == "deliberate_index") {
        std::uint8_t key[24], other[24];
        std::memcpy(key, KEY24, sizeof key);
        std::memcpy(other, KEY24, sizeof other);
        other[20] ^= 1;
        secret(key, sizeof key);
        unsigned r = name == "deliberate_branch" ? leaky_equal(key, other, sizeof key) : leaky_lookup(key);
        declassify(&r, sizeof r);
        std::printf("%u\n", r);
    } else {
        std::fprintf(stderr, "ct_probe: no case %s\n", name.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ct_probe CASE\n");
        return 2;
    }
    return run(argv[1]);
}
