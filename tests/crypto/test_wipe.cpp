// Wiping survives the optimiser. A function's secret on its stack is dead
// once it returns, so a plain memset of it may be dropped; crypto_wipe's
// may not. What a returned function left on the stack is read back from the
// same depth (stack_holds); a control that wipes nothing shows that this
// build's stack keeps such bytes, else the test has nothing to see and is
// skipped. Then ed25519_sign must leave none of its secrets behind, the
// hash states must be zero after their final call, and the key readers must
// leave no copy of a key, its text or its schedule on the stack or in a
// block given back to the heap (searched by the operator delete below).
#include "ed25519.h"
#include "keyfile.h"
#include "mime64_new.h"
#include "sha256.h"
#include "sha512.h"
#include "signkey.h"
#include "test_support.h"
#include "wipe.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// What the heap is searched for while a test watches it: each block that
// operator delete is given back, before it is freed.
struct heap_watch {
    enum { MOST = 8 };
    const std::uint8_t* needle[MOST];
    std::size_t length[MOST];
    const char* name[MOST];
    int count;
    int found[MOST];
};
heap_watch* watching = nullptr;

std::size_t block_size(void* block)
{
#if defined(_WIN32)
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

bool holds(const std::uint8_t* data, std::size_t size, const std::uint8_t* needle, std::size_t n)
{
    for (std::size_t i = 0; i + n <= size; ++i)
        if (std::memcmp(data + i, needle, n) == 0)
            return true;
    return false;
}

void give_back(void* block)
{
    if (block && watching) {
        const std::size_t size = block_size(block);
        for (int i = 0; i < watching->count; ++i)
            if (holds(static_cast<const std::uint8_t*>(block), size, watching->needle[i], watching->length[i]))
                ++watching->found[i];
    }
    std::free(block);
}

}  // namespace

// The whole test program's operator new and delete: malloc and free, and
// while a test watches, every block given back is searched first.
void* operator new(std::size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block)
        std::abort();
    return block;
}

void operator delete(void* block) noexcept
{
    give_back(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    give_back(block);
}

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

// ---- What the key readers leave behind ----

// The key file's and the previous key file's keys, and a signing key's seed.
const std::uint8_t CURRENT_KEY[KEY_FILE_KEY_BYTES] = {0x3d, 0xa2, 0x5e, 0x91, 0xc4, 0x07, 0x6b, 0xf8,
                                                      0x1a, 0xe5, 0x73, 0x2c, 0xb9, 0x46, 0xd0, 0x8f,
                                                      0x57, 0x0e, 0xca, 0x34, 0x9b, 0x61, 0xfd, 0x28};
const std::uint8_t PREVIOUS_KEY[KEY_FILE_KEY_BYTES] = {0x92, 0x4f, 0xe1, 0x0b, 0x6d, 0xb3, 0x28, 0xc7,
                                                       0x75, 0x1e, 0xaa, 0x53, 0x3c, 0xf6, 0x89, 0x04,
                                                       0xde, 0x67, 0x21, 0xbc, 0x45, 0x9a, 0x0f, 0x70};

// What each reader reads, set before any reader runs (so that nothing of
// the test's own is given back to the heap while it is watched).
struct reader_files {
    std::string key_path, sign_path;
    bool read;  // the last reader gave its key
};
reader_files files;

__attribute__((noinline)) void read_current_key()
{
    std::optional<shared_key> key = load_shared_key(files.key_path.c_str(), nullptr);
    files.read = key && std::memcmp(key->bytes.data(), CURRENT_KEY, sizeof CURRENT_KEY) == 0;
    wipe_object(key);
}

__attribute__((noinline)) void read_previous_key()
{
    std::optional<previous_key> key = load_previous_key(files.key_path.c_str(), nullptr);
    files.read = key && std::memcmp(key->key.bytes.data(), PREVIOUS_KEY, sizeof PREVIOUS_KEY) == 0;
    wipe_object(key);
}

__attribute__((noinline)) void read_seed()
{
    std::optional<signing_key> key = read_signing_key(files.sign_path.c_str(), nullptr);
    files.read = key && std::memcmp(key->seed, SEED, sizeof SEED) == 0;
    wipe_object(key);
}

// Each reader, the way the CGI and the gateway module call it on every
// request (the previous key on every logon its key refuses): once it
// returns and its caller has wiped the key it gave, neither the stack nor
// a block given back to the heap holds the key, its text (in either half)
// or its triple-DES schedule.
TEST(CryptoWipe, KeyReadersLeaveNoCopyBehind)
{
    const std::string dir = make_temp_dir();
    files.key_path = dir + "/tarvolin.key";
    files.sign_path = dir + "/tarvolin.sign";
    static std::string texts[3];
    texts[0] = b64_encode(CURRENT_KEY, sizeof CURRENT_KEY);
    texts[1] = b64_encode(PREVIOUS_KEY, sizeof PREVIOUS_KEY);
    texts[2] = b64_encode(SEED, sizeof SEED);
    write_file(files.key_path, texts[0]);
    write_file(previous_key_path(files.key_path.c_str()), previous_key_text(texts[1], 1000));
    write_file(files.sign_path, texts[2] + "\n");
    static des_key_schedule schedules[2];
    ASSERT_TRUE(des_set_keys(CURRENT_KEY, 3, &schedules[0]) && des_set_keys(PREVIOUS_KEY, 3, &schedules[1]));

    struct {
        const char* name;
        void (*read)();
        const std::uint8_t* key;
        std::size_t key_size;
        const std::string& text;
        const des_key_schedule* schedule;
    } const readers[] = {
        {"load_shared_key", read_current_key, CURRENT_KEY, sizeof CURRENT_KEY, texts[0], &schedules[0]},
        {"load_previous_key", read_previous_key, PREVIOUS_KEY, sizeof PREVIOUS_KEY, texts[1], &schedules[1]},
        {"read_signing_key", read_seed, SEED, sizeof SEED, texts[2], nullptr},
    };
    scrub_stack();
    at_depth(secret_left);
    const bool stack_keeps = stack_holds(PATTERN, sizeof PATTERN);
    if (!stack_keeps)
        std::printf("this build's stack does not keep what a returned function left: the heap alone is searched\n");
    for (const auto& r : readers) {
        heap_watch watch{};
        const auto look_for = [&](const char* name, const void* needle, std::size_t length) {
            watch.needle[watch.count] = static_cast<const std::uint8_t*>(needle);
            watch.length[watch.count] = length;
            watch.name[watch.count++] = name;
        };
        look_for("the key", r.key, r.key_size);
        look_for("the first half of its text", r.text.data(), r.text.size() / 2);
        look_for("the second half of its text", r.text.data() + r.text.size() / 2, r.text.size() / 2);
        if (r.schedule)
            look_for("its schedule", r.schedule->subkeys, 64);
        // Once before it is watched, under a watch for nothing: the dynamic
        // linker's first binding of what the reader and the watch call saves
        // the vector registers on the stack, whatever they hold (here, the
        // test's own copies of the key).
        heap_watch nothing{};
        watching = &nothing;
        r.read();
        watching = nullptr;
        files.read = false;
        scrub_stack();
        watching = &watch;
        at_depth(r.read);
        watching = nullptr;
        ASSERT_TRUE(files.read) << r.name << " gave no key";
        for (int i = 0; i < watch.count; ++i) {
            EXPECT_EQ(watch.found[i], 0) << r.name << ": " << watch.name[i] << " in a block given back to the heap";
            if (stack_keeps) {
                EXPECT_FALSE(stack_holds(watch.needle[i], watch.length[i]))
                    << r.name << ": " << watch.name[i] << " on the stack";
            }
        }
    }
    remove_tree(dir);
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
