// Reading the key file: what the readers accept and what they refuse.
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

// 24 key bytes whose text uses both "+" and "-": FB EF FF gives "++--".
const std::vector<std::uint8_t> KEY24 = from_hex("fbefff0102030405060708090a0b0c0d0e0f101112131415");

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { remove_tree(dir_); }
    std::string put(const std::string& content)
    {
        const std::string path = dir_ + "/tarvolin.key";
        write_file(path, content);
        return path;
    }
    std::string dir_;
};

TEST_F(KeyFile, AcceptedForms)
{
    const std::string text = b64_encode(KEY24.data(), KEY24.size());
    ASSERT_EQ(text.size(), 32u);
    ASSERT_EQ(text.substr(0, 4), "++--");
    const std::string tabbed = text.substr(0, 10) + " \t" + text.substr(10);
    const std::string cases[] = {
        text,
        text + "\n",
        text + "\r\n",
        "\xef\xbb\xbf" + text,          // byte order mark: high-bit bytes are skipped
        "  \t" + tabbed,
        text + "QUJD",                   // text beyond the 32nd character
        text + "\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY",  // a second line
        text + "=garbage",
    };
    for (const std::string& content : cases) {
        const std::string path = put(content);
        const auto bytes = read_key_file(path.c_str(), nullptr);
        ASSERT_TRUE(bytes.has_value()) << content;
        ASSERT_GE(bytes->size(), 24u);
        EXPECT_EQ(to_hex(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 24)), to_hex(KEY24)) << content;
        const auto key = load_shared_key(path.c_str(), nullptr);
        ASSERT_TRUE(key.has_value()) << content;
        // K1, K2, K3 in file order: the schedule equals one built from the bytes.
        des_key_schedule expected{};
        des_set_keys(KEY24.data(), 3, &expected);
        EXPECT_EQ(std::memcmp(&key->schedule, &expected, sizeof expected), 0) << content;
    }
}

TEST_F(KeyFile, RefusedForms)
{
    const std::string text = b64_encode(KEY24.data(), KEY24.size());
    std::string slashed = text;
    slashed[2] = '/';  // the standard alphabet's 63: skipped, leaving 31 characters
    const std::string cases[] = {
        "",
        text.substr(0, 31),
        text.substr(0, 20) + "=" + text.substr(20),
        slashed,
        "\n" + text,                     // only the first line counts
        std::string(1030, ' ') + text,   // past the 1023 characters of the line
        std::string("ABCD\0", 5) + text,  // the line's length stops at a zero byte
    };
    for (const std::string& content : cases)
        EXPECT_FALSE(load_shared_key(put(content).c_str(), nullptr).has_value()) << "[" << content << "]";
    EXPECT_FALSE(read_key_file(put("").c_str(), nullptr).has_value());
}

TEST_F(KeyFile, MissingFileSaysSoOnStandardError)
{
    const std::string path = dir_ + "/no/such/tarvolin.key";
    ::testing::internal::CaptureStderr();
    key_file_report report;
    const auto key = load_shared_key(path.c_str(), &report);
    key_file_note_missing(path.c_str(), report);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(key.has_value());
    // The exact bytes, CR LF included, are checked by the process tests.
    EXPECT_EQ(err.substr(0, err.find_first_of("\r\n")), "3DES key file [" + path + "] does not exist.");
    EXPECT_EQ(err.find('\n'), err.size() - 1);
}

// A directory or a device is no key file: it is reported as missing, at once
// (a device would read as endless bytes, a FIFO would block for ever).
TEST_F(KeyFile, OnlyARegularFileIsRead)
{
#if defined(_WIN32)
    const std::string devices[] = {dir_, "NUL", "CON"};
#else
    const std::string fifo = dir_ + "/fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string devices[] = {dir_, "/dev/zero", "/dev/urandom", fifo};
#endif
    for (const std::string& path : devices) {
        ::testing::internal::CaptureStderr();
        key_file_report report;
        const auto key = load_shared_key(path.c_str(), &report);
        key_file_note_missing(path.c_str(), report);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(key.has_value()) << path;
        EXPECT_EQ(err.substr(0, err.find_first_of("\r\n")), "3DES key file [" + path + "] does not exist.");
    }
}

// The previous key beside the key file: its first line read as a key
// file's, its second line the rotation time.
TEST_F(KeyFile, PreviousKeyAndItsRotationTime)
{
    const std::string text = b64_encode(KEY24.data(), KEY24.size());
    const std::string key_path = dir_ + "/tarvolin.key";
    const struct {
        std::string content;
        bool loads;
        std::int32_t rotated_at;
    } cases[] = {
        {text + "\n1797820000\n", true, 1797820000},
        {text + "\r\n1797820000\r\n", true, 1797820000},
        {text + "\n-5", true, -5},
        {text + std::string("\0x", 2) + "\n1797820000\n", true, 1797820000},  // the key ends at the zero byte
        {"  " + text + "\t\n42\n", true, 42},
        {text, false, 0},                        // no rotation time
        {text + "\n", false, 0},
        {text + "\n17978x\n", false, 0},
        {text + "\n 1797820000\n", false, 0},
        {text + "\n99999999999\n", false, 0},    // past 32 bits
        {text + std::string("\n1797820000\0", 12), false, 0},    // a zero byte is no line end
        {text + std::string("\n1797820000\0\n", 13), false, 0},
        {text + std::string("\n1797820000\r\0", 13), false, 0},
        {text.substr(0, 31) + "\n1797820000\n", false, 0},
        {std::string(1030, ' ') + "\n1797820000\n", false, 0},
    };
    for (const auto& c : cases) {
        write_file(previous_key_path(key_path.c_str()), c.content);
        key_file_report report;
        const auto previous = load_previous_key(key_path.c_str(), &report);
        ASSERT_EQ(previous.has_value(), c.loads) << "[" << c.content << "] status " << report.status;
        if (!previous)
            continue;
        EXPECT_EQ(previous->rotated_at, c.rotated_at);
        des_key_schedule expected{};
        des_set_keys(KEY24.data(), 3, &expected);
        EXPECT_EQ(std::memcmp(&previous->key.schedule, &expected, sizeof expected), 0);
    }
    std::remove(previous_key_path(key_path.c_str()).c_str());
    key_file_report report;
    EXPECT_FALSE(load_previous_key(key_path.c_str(), &report).has_value());
    EXPECT_EQ(report.status, KEY_FILE_CANNOT_OPEN);
}

TEST_F(KeyFile, EveryLoadReadsTheFileAnew)
{
    const std::string path = put(b64_encode(KEY24.data(), KEY24.size()));
    const auto first = load_shared_key(path.c_str(), nullptr);
    std::vector<std::uint8_t> other(24, 0x42);
    put(b64_encode(other.data(), other.size()));
    const auto second = load_shared_key(path.c_str(), nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(std::memcmp(&first->schedule, &second->schedule, sizeof first->schedule), 0);
}

// A key loaded for 2.0 tokens alone: the same bytes and so the same seal,
// no triple-DES schedule, which DES then refuses; its previous key alike.
TEST_F(KeyFile, AKeyForSealedTokensHasNoSchedule)
{
    const std::string path = put(b64_encode(KEY24.data(), KEY24.size()));
    write_file(previous_key_path(path.c_str()), previous_key_text(b64_encode(KEY24.data(), KEY24.size()), 1000));
    const auto any = load_shared_key(path.c_str(), nullptr);
    const auto for_2_0 = load_shared_key(path.c_str(), nullptr, KEY_FOR_SEALED);
    const auto previous = load_previous_key(path.c_str(), nullptr, KEY_FOR_SEALED);
    ASSERT_TRUE(any && for_2_0 && previous);
    EXPECT_EQ(any->schedule.count, 3);
    for (const shared_key* key : {&*for_2_0, &previous->key}) {
        EXPECT_TRUE(key->bytes == any->bytes);
        EXPECT_TRUE(shared_key_seal(*key) == shared_key_seal(*any));
        EXPECT_EQ(key->schedule.count, 0);
        std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {0};
        des_crypt(DES_DECRYPT, &key->schedule, nullptr, block, out, sizeof block);
        EXPECT_EQ(std::memcmp(out, "\0\0\0\0\0\0\0\0", 8), 0);  // refused: nothing written
    }
    EXPECT_EQ(previous->rotated_at, 1000);
}

}  // namespace
