// The replay store (replay_store.h): its bytes as the reference documents
// them, a token taken once, a part that fills and frees again as its
// entries die, damage and foreign files refused, and threads that present
// one token at once or make the store at once.
#include "replay_store.h"
#include "sha256.h"
#include "shared_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::int32_t NOW = 1797000000;

std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

std::vector<std::uint8_t> message(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The part a message falls in, as the reference says: the 32-bit number in
// bytes 16 to 19 of its SHA-256, modulo the parts.
std::uint32_t part_of(const std::vector<std::uint8_t>& m)
{
    const sha256_digest d = sha256(m.data(), m.size());
    const std::string bytes(d.begin(), d.end());
    return le32(bytes, 16) % REPLAY_PARTS;
}

class ReplayStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir();
        path_ = dir_ + "/replay.store";
    }
    void TearDown() override { remove_tree(dir_); }
    replay_result enter(const std::vector<std::uint8_t>& m, std::int32_t now = NOW, std::int32_t keep = 600,
                        std::int32_t ctime = NOW)
    {
        return replay_store_enter(path_.c_str(), m.data(), m.size(), ctime, now, keep);
    }
    std::string dir_, path_;
};

TEST_F(ReplayStore, FileHoldsTheDocumentedBytes)
{
    const std::vector<std::uint8_t> m = message("3.1 token M");
    ASSERT_EQ(enter(m, NOW + 7).status, REPLAY_FIRST_USE);
    const std::string file = read_file(path_);
    ASSERT_EQ(file.size(), 4198400u);
    EXPECT_EQ(file.substr(0, 16), std::string("tarvolin replay\0", 16));
    const std::uint32_t numbers[] = {1, 32, 128, 1024, 4096};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(le32(file, 16 + 4 * i), numbers[i]) << i;
    const sha256_digest header_digest = sha256(file.data(), 36);
    EXPECT_EQ(le32(file, 36), le32(std::string(header_digest.begin(), header_digest.end()), 0));
    // The token's entry is the first of its part, and nothing else is written.
    const std::size_t at = 4096 + std::size_t(part_of(m)) * 4096;
    const sha256_digest id = sha256(m.data(), m.size());
    EXPECT_EQ(file.substr(at, 16), std::string(id.begin(), id.begin() + 16));
    EXPECT_EQ(static_cast<std::int32_t>(le32(file, at + 16)), NOW);      // issued
    EXPECT_EQ(le32(file, at + 20), 600u);                                // kept
    EXPECT_EQ(static_cast<std::int32_t>(le32(file, at + 24)), NOW + 7);  // taken
    EXPECT_NE(le32(file, at + 28), 0u);                                  // its check
    std::string rest = file;
    std::fill(rest.begin(), rest.begin() + 40, '\0');
    std::fill(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.begin() + static_cast<std::ptrdiff_t>(at + 32),
              '\0');
    EXPECT_EQ(rest, std::string(file.size(), '\0'));
}

TEST_F(ReplayStore, TakesEachTokenOnceAndKeepsItAcrossOpens)
{
    const std::vector<std::uint8_t> a = message("token a"), b = message("token b");
    EXPECT_EQ(enter(a, NOW).status, REPLAY_FIRST_USE);
    const replay_result seen = enter(a, NOW + 100);
    EXPECT_EQ(seen.status, REPLAY_SEEN);
    EXPECT_EQ(seen.first_used, NOW);
    EXPECT_EQ(enter(b, NOW + 100).status, REPLAY_FIRST_USE);
    EXPECT_EQ(enter(a, NOW + 599).status, REPLAY_SEEN);
    // Issued up to the keep ahead of the clock, live all the same.
    EXPECT_EQ(enter(message("ahead"), NOW, 600, NOW + 599).status, REPLAY_FIRST_USE);
    EXPECT_EQ(enter(message("ahead"), NOW, 600, NOW + 599).status, REPLAY_SEEN);
}

TEST_F(ReplayStore, PartFillsWithLiveEntriesAndFreesAsTheyDie)
{
    // 129 tokens of one part: more than it holds.
    const std::uint32_t part = part_of(message("token 0"));
    std::vector<std::vector<std::uint8_t>> same_part;
    for (int i = 0; same_part.size() < REPLAY_PART_ENTRIES + 1; ++i)
        if (part_of(message("token " + std::to_string(i))) == part)
            same_part.push_back(message("token " + std::to_string(i)));
    for (std::size_t i = 0; i < REPLAY_PART_ENTRIES; ++i)
        ASSERT_EQ(enter(same_part[i]).status, REPLAY_FIRST_USE) << i;
    const replay_result full = enter(same_part.back(), NOW + 599);
    EXPECT_EQ(full.status, REPLAY_UNUSABLE);
    EXPECT_EQ(full.problem, "is full: the 128 entries of its part " + std::to_string(part) + " are all live");
    // A caller that keeps tokens longer keeps the entries live longer.
    EXPECT_EQ(enter(same_part.back(), NOW + 600, 1200).status, REPLAY_UNUSABLE);
    // At the keep's end they are dead, their places taken again.
    EXPECT_EQ(enter(same_part.back(), NOW + 600).status, REPLAY_FIRST_USE);
    EXPECT_EQ(enter(same_part[0], NOW + 600, 600, NOW + 600).status, REPLAY_FIRST_USE);
    EXPECT_EQ(enter(same_part[0], NOW + 601, 600, NOW + 600).status, REPLAY_SEEN);
}

TEST_F(ReplayStore, DamageAndForeignFilesAreRefused)
{
    const std::vector<std::uint8_t> m = message("token");
    ASSERT_EQ(enter(m).status, REPLAY_FIRST_USE);
    const std::string good = read_file(path_);
    const std::size_t at = 4096 + std::size_t(part_of(m)) * 4096;
    const std::vector<std::uint8_t> other = message("another token");
    ASSERT_NE(part_of(other), part_of(m));
    const struct {
        const char* what;
        std::size_t offset;
        std::string problem;
        bool whole_file;  // every part refuses, not only the damaged one
    } cases[] = {
        {"an entry's time", at + 17,
         "is damaged: entry 0 of part " + std::to_string(part_of(m)) + " does not hold its check", false},
        {"the format", 16, "is not a replay store: its header is not that of format 1", true},
        {"the header's check", 37, "is not a replay store: its header is not that of format 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
        write_file(path_, bad);
        const replay_result r = enter(m);
        EXPECT_EQ(r.status, REPLAY_UNUSABLE);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(enter(other).status, c.whole_file ? REPLAY_UNUSABLE : REPLAY_FIRST_USE);
    }
    write_file(path_, good.substr(0, good.size() - 1));
    EXPECT_EQ(enter(m).problem, "is not a replay store: it has 4198399 bytes, a store 4198400");
    write_file(path_, "");
    EXPECT_EQ(enter(m).problem, "is not a replay store: it has 0 bytes, a store 4198400");
    const replay_survey v = replay_store_survey(path_.c_str(), NOW, 600);
    EXPECT_TRUE(v.present);
    EXPECT_FALSE(v.usable);
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_EQ(enter(m).problem, "is not a regular file");
}

TEST_F(ReplayStore, PartLockedElsewhereIsGivenUpAfterTheWait)
{
    const std::vector<std::uint8_t> m = message("token");
    ASSERT_EQ(enter(m).status, REPLAY_FIRST_USE);
    plat_shared_file holder{-1};
    std::uint64_t size = 0;
    ASSERT_EQ(plat_shared_open(path_.c_str(), &holder, &size), PLAT_SHARED_OK);
    const std::uint64_t offset = 4096 + std::uint64_t(part_of(m)) * 4096;
    ASSERT_TRUE(plat_shared_lock(holder, offset, 4096, 0));
    const replay_result r = enter(m);
    EXPECT_EQ(r.status, REPLAY_UNUSABLE);
    EXPECT_EQ(r.problem, "cannot be locked: its part " + std::to_string(part_of(m)) + " was not free within 2000 ms");
    plat_shared_unlock(holder, offset, 4096);
    EXPECT_EQ(enter(m).status, REPLAY_SEEN);
    plat_shared_close(&holder);
}

TEST_F(ReplayStore, ThreadsPresentingOneTokenAtOnceTakeItOnce)
{
    // The store made by whichever of them comes first.
    const int threads = 16;
    for (int round = 0; round < 3; ++round) {
        const std::vector<std::uint8_t> m = message("shared token " + std::to_string(round));
        std::atomic<int> ready{0}, first{0}, seen{0}, other{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                ++ready;
                while (ready.load() < threads) {
                }
                const replay_result r = enter(m);
                (r.status == REPLAY_FIRST_USE ? first : r.status == REPLAY_SEEN ? seen : other)++;
            });
        for (auto& th : pool)
            th.join();
        EXPECT_EQ(first.load(), 1) << round;
        EXPECT_EQ(seen.load(), threads - 1) << round;
        EXPECT_EQ(other.load(), 0) << round;
    }
    // Tokens of their own: each taken.
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                wrong += enter(message("own " + std::to_string(t) + " " + std::to_string(i))).status !=
                         REPLAY_FIRST_USE;
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    const replay_survey v = replay_store_survey(path_.c_str(), NOW, 600);
    EXPECT_TRUE(v.usable) << v.problem;
    EXPECT_EQ(v.live, 3u + threads * 40u);
    // Nothing left beside it of the makings.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        files += entry.path().filename() != "replay.store";
    EXPECT_EQ(files, 0u);
}

}  // namespace
