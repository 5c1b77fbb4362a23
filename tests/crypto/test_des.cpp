// DES and triple DES against the published NIST and SP 800-17 vectors, plus
// the properties that relate the modes, key counts and buffers.
#include "des.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::vector<std::uint8_t> crypt(unsigned direction, const des_key_schedule& ks, std::vector<std::uint8_t> data,
                                std::vector<std::uint8_t>* iv = nullptr)
{
    std::vector<std::uint8_t> out(data.size(), 0xAA);
    des_crypt(direction, &ks, iv ? iv->data() : nullptr, data.data(), out.data(), data.size());
    return out;
}

des_key_schedule schedule_of(const std::vector<std::uint8_t>& key)
{
    des_key_schedule ks{};
    EXPECT_NE(des_set_keys(key.data(), static_cast<int>(key.size() / 8), &ks), nullptr);
    return ks;
}

std::vector<int> observed_errors;
void observe(int code)
{
    observed_errors.push_back(code);
}

// ---- NIST CAVP TDES files (CAVS 11.1): KAT and MMT, ECB and CBC ----

struct rsp_file {
    const char* name;
    bool cbc;
};

class NistTdes : public ::testing::TestWithParam<rsp_file> {};

TEST_P(NistTdes, EveryRecordBothDirections)
{
    const rsp_file file = GetParam();
    const std::vector<rsp_record> records =
        read_rsp(vector_path(std::string("tdes/") + (file.cbc ? "cbc/" : "ecb/") + file.name));
    ASSERT_GE(records.size(), 20u) << "vector file not found or empty: " << file.name;
    for (const rsp_record& r : records) {
        const auto& f = r.fields;
        std::vector<std::uint8_t> key;
        if (f.count("KEYs")) {
            for (int i = 0; i < 3; ++i) {
                const auto k = from_hex(f.at("KEYs"));
                key.insert(key.end(), k.begin(), k.end());
            }
        } else {
            for (const char* name : {"KEY1", "KEY2", "KEY3"}) {
                const auto k = from_hex(f.at(name));
                key.insert(key.end(), k.begin(), k.end());
            }
        }
        const auto plain = from_hex(f.at("PLAINTEXT"));
        const auto cipher = from_hex(f.at("CIPHERTEXT"));
        const auto& input = r.encrypt ? plain : cipher;
        const auto& expected = r.encrypt ? cipher : plain;
        const unsigned direction = r.encrypt ? DES_ENCRYPT : DES_DECRYPT;

        // The schedules that must all give the record's answer: three keys;
        // two keys when K3 = K1 (keying option 2); one when all are equal.
        std::vector<des_key_schedule> schedules{schedule_of(key)};
        const std::vector<std::uint8_t> k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16),
            k3(key.begin() + 16, key.end());
        if (k1 == k3)
            schedules.push_back(schedule_of(std::vector<std::uint8_t>(key.begin(), key.begin() + 16)));
        if (k1 == k2 && k2 == k3)
            schedules.push_back(schedule_of(k1));

        for (const des_key_schedule& ks : schedules) {
            SCOPED_TRACE(std::string(file.name) + (r.encrypt ? " ENCRYPT " : " DECRYPT ") + f.at("COUNT") +
                         " keys=" + std::to_string(ks.count));
            if (file.cbc) {
                std::vector<std::uint8_t> iv = from_hex(f.at("IV"));
                EXPECT_EQ(to_hex(crypt(direction, ks, input, &iv)), to_hex(expected));
                // The vector left behind is the last ciphertext block.
                const auto& ciphertext = r.encrypt ? expected : input;
                EXPECT_EQ(to_hex(iv), to_hex(std::vector<std::uint8_t>(ciphertext.end() - 8, ciphertext.end())));
            } else {
                EXPECT_EQ(to_hex(crypt(direction, ks, input)), to_hex(expected));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, NistTdes,
    ::testing::Values(rsp_file{"TECBvartext.rsp", false}, rsp_file{"TECBinvperm.rsp", false},
                      rsp_file{"TECBvarkey.rsp", false}, rsp_file{"TECBpermop.rsp", false},
                      rsp_file{"TECBsubtab.rsp", false}, rsp_file{"TECBMMT1.rsp", false},
                      rsp_file{"TECBMMT2.rsp", false}, rsp_file{"TECBMMT3.rsp", false},
                      rsp_file{"TCBCvartext.rsp", true}, rsp_file{"TCBCinvperm.rsp", true},
                      rsp_file{"TCBCvarkey.rsp", true}, rsp_file{"TCBCpermop.rsp", true},
                      rsp_file{"TCBCsubtab.rsp", true}, rsp_file{"TCBCMMT1.rsp", true},
                      rsp_file{"TCBCMMT2.rsp", true}, rsp_file{"TCBCMMT3.rsp", true}),
    [](const ::testing::TestParamInfo<rsp_file>& info) {
        std::string name = info.param.name;
        return name.substr(0, name.find('.'));
    });

// ---- NIST Crypto Toolkit TDES_ECB examples (keying options 1 and 2) ----

TEST(TdesExamples, EcbBlocksOfBothKeyingOptions)
{
    const std::vector<std::string> lines = read_lines(vector_path("tdes/examples/TDES_ECB.txt"));
    ASSERT_FALSE(lines.empty());
    std::vector<std::uint8_t> key1, key2, key3, block_in;
    unsigned direction = DES_ENCRYPT;
    int blocks = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find("(Encryption)") != std::string::npos)
            direction = DES_ENCRYPT;
        else if (line.find("(Decryption)") != std::string::npos)
            direction = DES_DECRYPT;
        else if (line == "Key1 is" && i + 1 < lines.size())
            key1 = from_hex(lines[i + 1]);
        else if (line == "Key2 is" && i + 1 < lines.size())
            key2 = from_hex(lines[i + 1]);
        else if (line == "Key3 is" && i + 1 < lines.size())
            key3 = from_hex(lines[i + 1]);
        else if (line.rfind("Blockin ", 0) == 0)
            block_in = from_hex(line.substr(8));
        else if (line.rfind("Blockout ", 0) == 0) {
            std::vector<std::uint8_t> key = key1;
            key.insert(key.end(), key2.begin(), key2.end());
            key.insert(key.end(), key3.begin(), key3.end());
            SCOPED_TRACE("line " + std::to_string(i + 1));
            EXPECT_EQ(to_hex(crypt(direction, schedule_of(key), block_in)), to_hex(from_hex(line.substr(9))));
            ++blocks;
        }
    }
    EXPECT_EQ(blocks, 16);  // 4 blocks each way, for each keying option
}

// ---- SP 800-17 single-DES tables (descert.dat): KEY PLAINTEXT CIPHERTEXT ----

TEST(SingleDes, KnownAnswerTablesBothDirections)
{
    int rows = 0;
    for (const std::string& line : read_lines(vector_path("des/descert.dat"))) {
        if (line.size() < 50)
            continue;
        const auto key = from_hex(line.substr(0, 16));
        const auto plain = from_hex(line.substr(17, 16));
        const auto cipher = from_hex(line.substr(34, 16));
        const des_key_schedule ks = schedule_of(key);
        SCOPED_TRACE(line);
        EXPECT_EQ(to_hex(crypt(DES_ENCRYPT, ks, plain)), to_hex(cipher));
        EXPECT_EQ(to_hex(crypt(DES_DECRYPT, ks, cipher)), to_hex(plain));
        ++rows;
    }
    EXPECT_EQ(rows, 171);
}

// ---- Properties on seeded random keys and data ----

class DesProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        seed_ = test_seed();
        rng_.seed(seed_);
    }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng_());
        return v;
    }
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

// The subkeys built bit by bit from the FIPS 46-3 tables, with the packing of
// des_key_schedule (S-boxes 1, 3, 5, 7 in the first word, 6 bits a field).
std::vector<std::uint32_t> reference_subkeys(const std::uint8_t* k)
{
    static const int pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
    static const int pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
    static const int shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
    int cd[56];
    for (int i = 0; i < 56; ++i)
        cd[i] = (k[(pc1[i] - 1) / 8] >> (7 - (pc1[i] - 1) % 8)) & 1;
    std::vector<std::uint32_t> words;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < shifts[round]; ++s)
            for (int half : {0, 28}) {
                const int first = cd[half];
                for (int i = 0; i < 27; ++i)
                    cd[half + i] = cd[half + i + 1];
                cd[half + 27] = first;
            }
        std::uint32_t w[2] = {0, 0};
        for (int box = 0; box < 8; ++box)
            for (int b = 0; b < 6; ++b)
                if (cd[pc2[6 * box + b] - 1])
                    w[box % 2] |= 1u << (24 - 8 * (box / 2) + 5 - b);
        words.push_back(w[0]);
        words.push_back(w[1]);
    }
    return words;
}

TEST_F(DesProperties, ScheduleLayoutMatchesTheBitByBitConstruction)
{
    for (int trial = 0; trial < 500; ++trial) {
        const auto key = bytes(24);
        const des_key_schedule ks = schedule_of(key);
        ASSERT_EQ(ks.count, 3);
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::uint32_t> expected = reference_subkeys(key.data() + 8 * i);
            const std::vector<std::uint32_t> got(ks.subkeys + 32 * i, ks.subkeys + 32 * i + 32);
            ASSERT_EQ(got, expected) << "seed " << seed_ << " trial " << trial << " key " << i;
        }
    }
}

TEST_F(DesProperties, ParityBitsChangeNothing)
{
    const auto key = bytes(24);
    const auto data = bytes(64);
    const auto reference = crypt(DES_ENCRYPT, schedule_of(key), data);
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto flipped = key;
        flipped[i] ^= 1;
        EXPECT_EQ(crypt(DES_ENCRYPT, schedule_of(flipped), data), reference) << "seed " << seed_ << " byte " << i;
    }
}

TEST_F(DesProperties, KeyCountsCompose)
{
    for (int trial = 0; trial < 20; ++trial) {
        const auto k1 = bytes(8), k2 = bytes(8);
        const auto data = bytes(8 * (1 + trial));
        std::vector<std::uint8_t> three_equal = k1, two = k1, k1k2k1 = k1;
        three_equal.insert(three_equal.end(), k1.begin(), k1.end());
        three_equal.insert(three_equal.end(), k1.begin(), k1.end());
        two.insert(two.end(), k2.begin(), k2.end());
        k1k2k1.insert(k1k2k1.end(), k2.begin(), k2.end());
        k1k2k1.insert(k1k2k1.end(), k1.begin(), k1.end());
        for (unsigned direction : {0u, 1u, 7u}) {
            SCOPED_TRACE("seed " + std::to_string(seed_) + " direction " + std::to_string(direction));
            EXPECT_EQ(crypt(direction, schedule_of(three_equal), data), crypt(direction, schedule_of(k1), data));
            EXPECT_EQ(crypt(direction, schedule_of(two), data), crypt(direction, schedule_of(k1k2k1), data));
        }
        // Any nonzero direction deciphers.
        EXPECT_EQ(crypt(7, schedule_of(k1k2k1), data), crypt(DES_DECRYPT, schedule_of(k1k2k1), data));
    }
}

TEST_F(DesProperties, DecipherUndoesEncipherInBothModes)
{
    for (int count = 1; count <= 3; ++count) {
        const des_key_schedule ks = schedule_of(bytes(8 * static_cast<std::size_t>(count)));
        const auto data = bytes(80);
        EXPECT_EQ(crypt(DES_DECRYPT, ks, crypt(DES_ENCRYPT, ks, data)), data) << "seed " << seed_;
        const auto iv = bytes(8);
        auto iv_e = iv, iv_d = iv;
        const auto cipher = crypt(DES_ENCRYPT, ks, data, &iv_e);
        EXPECT_EQ(crypt(DES_DECRYPT, ks, cipher, &iv_d), data) << "seed " << seed_;
        EXPECT_EQ(iv_e, iv_d);
        EXPECT_EQ(iv_e, std::vector<std::uint8_t>(cipher.end() - 8, cipher.end()));
    }
}

TEST_F(DesProperties, CbcSplitAcrossCallsEqualsOneCall)
{
    const des_key_schedule ks = schedule_of(bytes(24));
    const auto data = bytes(96);
    const auto iv = bytes(8);
    for (unsigned direction : {0u, 1u}) {
        auto iv_whole = iv;
        const auto whole = crypt(direction, ks, data, &iv_whole);
        auto iv_split = iv;
        std::vector<std::uint8_t> split(data.size());
        des_crypt(direction, &ks, iv_split.data(), data.data(), split.data(), 40);
        des_crypt(direction, &ks, iv_split.data(), data.data() + 40, split.data() + 40, 56);
        EXPECT_EQ(split, whole) << "seed " << seed_;
        EXPECT_EQ(iv_split, iv_whole);
    }
}

TEST_F(DesProperties, InPlaceAndNoOutputBuffer)
{
    const des_key_schedule ks = schedule_of(bytes(24));
    const auto data = bytes(48);
    const auto iv = bytes(8);
    for (unsigned direction : {0u, 1u}) {
        auto iv_separate = iv;
        const auto separate = crypt(direction, ks, data, &iv_separate);
        auto in_place = data;
        auto iv_in_place = iv;
        des_crypt(direction, &ks, iv_in_place.data(), in_place.data(), in_place.data(), in_place.size());
        EXPECT_EQ(in_place, separate) << "seed " << seed_;
        EXPECT_EQ(iv_in_place, iv_separate);
        // No output: only the chaining vector moves, as it would with one.
        auto iv_only = iv;
        des_crypt(direction, &ks, iv_only.data(), data.data(), nullptr, data.size());
        EXPECT_EQ(iv_only, iv_separate);
    }
}

// ---- Refused arguments: nothing written, the hook told -5 ----

TEST(DesArguments, BadLengthsAndKeyCounts)
{
    crypto_set_error_observer(observe);
    observed_errors.clear();
    const std::vector<std::uint8_t> key(24, 0x5a);
    des_key_schedule ks = schedule_of(key);
    std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t out[16];
    std::uint8_t iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const std::uint8_t iv_before[8] = {9, 9, 9, 9, 9, 9, 9, 9};

    std::memset(out, 0xEE, sizeof out);
    des_crypt(DES_ENCRYPT, &ks, iv, data, out, 0);  // length 0: allowed, changes nothing
    EXPECT_TRUE(observed_errors.empty());
    des_crypt(DES_ENCRYPT, &ks, iv, data, out, 5);
    EXPECT_EQ(observed_errors, std::vector<int>{CRYPTO_ERR_BAD_ARGUMENT});
    for (std::int32_t count : {0, 4, -1}) {
        des_key_schedule bad = ks;
        bad.count = count;
        des_crypt(DES_DECRYPT, &bad, iv, data, out, 16);
    }
    for (std::uint8_t b : out)
        EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(std::memcmp(iv, iv_before, 8), 0);
    EXPECT_EQ(observed_errors.size(), 4u);

    observed_errors.clear();
    const des_key_schedule before = ks;
    for (int count : {0, 4, -3}) {
        EXPECT_EQ(des_set_keys(key.data(), count, &ks), nullptr);
        EXPECT_FALSE(des_set_keys(key.data(), count).has_value());
    }
    EXPECT_EQ(std::memcmp(&ks, &before, sizeof ks), 0);  // a given record stays untouched
    EXPECT_EQ(observed_errors, std::vector<int>(6, CRYPTO_ERR_BAD_ARGUMENT));

    // Null pointers are refused the same way, not followed.
    observed_errors.clear();
    EXPECT_EQ(des_set_keys(key.data(), 3, nullptr), nullptr);
    EXPECT_EQ(des_set_keys(nullptr, 3, &ks), nullptr);
    EXPECT_FALSE(des_set_keys(nullptr, 1).has_value());
    des_crypt(DES_ENCRYPT, nullptr, iv, data, out, 16);
    des_crypt(DES_ENCRYPT, &ks, iv, nullptr, out, 16);
    EXPECT_EQ(std::memcmp(&ks, &before, sizeof ks), 0);
    EXPECT_EQ(std::memcmp(iv, iv_before, 8), 0);
    for (std::uint8_t b : out)
        EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(observed_errors, std::vector<int>(5, CRYPTO_ERR_BAD_ARGUMENT));
    crypto_set_error_observer(nullptr);
}

}  // namespace
