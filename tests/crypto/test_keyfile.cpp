// Reading the key file: what the readers accept and what they refuse.
#include "keyfile.h"
#include "mime64_new.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
        const auto bytes = read_key_file(path.c_str());
        ASSERT_TRUE(bytes.has_value()) << content;
        ASSERT_GE(bytes->size(), 24u);
        EXPECT_EQ(to_hex(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 24)), to_hex(KEY24)) << content;
        const auto schedule = load_shared_key(path.c_str());
        ASSERT_TRUE(schedule.has_value()) << content;
        // K1, K2, K3 in file order: the schedule equals one built from the bytes.
        des_key_schedule expected{};
        des_set_keys(KEY24.data(), 3, &expected);
        EXPECT_EQ(std::memcmp(&*schedule, &expected, sizeof expected), 0) << content;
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
        EXPECT_FALSE(load_shared_key(put(content).c_str()).has_value()) << "[" << content << "]";
    EXPECT_FALSE(read_key_file(put("").c_str()).has_value());
}

TEST_F(KeyFile, MissingFileSaysSoOnStandardError)
{
    const std::string path = dir_ + "/no/such/tarvolin.key";
    ::testing::internal::CaptureStderr();
    const auto key = load_shared_key(path.c_str());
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
        const auto key = load_shared_key(path.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(key.has_value()) << path;
        EXPECT_EQ(err.substr(0, err.find_first_of("\r\n")), "3DES key file [" + path + "] does not exist.");
    }
}

TEST_F(KeyFile, EveryLoadReadsTheFileAnew)
{
    const std::string path = put(b64_encode(KEY24.data(), KEY24.size()));
    const auto first = load_shared_key(path.c_str());
    std::vector<std::uint8_t> other(24, 0x42);
    put(b64_encode(other.data(), other.size()));
    const auto second = load_shared_key(path.c_str());
    ASSERT_TRUE(first && second);
    EXPECT_NE(std::memcmp(&*first, &*second, sizeof *first), 0);
}

}  // namespace
