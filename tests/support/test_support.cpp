#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifndef TARVOLIN_VECTORS_DIR
#error TARVOLIN_VECTORS_DIR must name the published vectors folder
#endif

std::string vector_path(const std::string& name)
{
    return std::string(TARVOLIN_VECTORS_DIR) + "/" + name;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> from_hex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& data)
{
    return to_hex(data.data(), data.size());
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> read_tsv_pairs(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& line : read_lines(path)) {
        const std::size_t tab = line.find('\t');
        if ((!line.empty() && line[0] == '#') || tab == std::string::npos)
            continue;
        pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return pairs;
}

std::vector<rsp_record> read_rsp(const std::string& path)
{
    std::vector<rsp_record> records;
    bool encrypt = true;
    for (const std::string& line : read_lines(path)) {
        if (line == "[ENCRYPT]") {
            encrypt = true;
        } else if (line == "[DECRYPT]") {
            encrypt = false;
        } else if (line.empty() || line[0] == '#') {
            continue;
        } else {
            const std::size_t eq = line.find(" = ");
            if (eq == std::string::npos)
                continue;
            const std::string name = line.substr(0, eq);
            if (name == "COUNT")
                records.push_back(rsp_record{encrypt, {}});
            if (!records.empty())
                records.back().fields[name] = line.substr(eq + 3);
        }
    }
    return records;
}

unsigned test_seed()
{
    const char* given = std::getenv("TARVOLIN_TEST_SEED");
    unsigned seed = 0;
    if (given && *given) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(given, &end, 10);
        if (*end != '\0' || errno != 0 || value > 0xffffffffu || *given == '-')
            ADD_FAILURE() << "TARVOLIN_TEST_SEED=" << given << " is not a decimal number below 2^32";
        seed = static_cast<unsigned>(value);
    } else {
        seed = std::random_device{}();
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("%s.%s: random seed %u (replay with TARVOLIN_TEST_SEED=%u)\n", test ? test->test_suite_name() : "",
                test ? test->name() : "", seed, seed);
    std::fflush(stdout);
    if (test)
        ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

std::string make_temp_dir()
{
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        const auto dir = base / ("tarvolin-test-" + std::to_string(rd()) + "-" + std::to_string(serial++));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec))
            return dir.string();
    }
}

void remove_tree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

char16_t* guarded_units(std::size_t count, char16_t fill)
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    char* base = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!base || !VirtualProtect(base + page, page, PAGE_NOACCESS, &old))
        return nullptr;
#else
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char* base = static_cast<char*>(mapped);
    if (::mprotect(base + page, page, PROT_NONE) != 0)
        return nullptr;
#endif
    if (count * sizeof(char16_t) > page)
        return nullptr;
    char16_t* units = reinterpret_cast<char16_t*>(base + page) - count;
    for (std::size_t i = 0; i < count; ++i)
        units[i] = fill;
    return units;
}

std::vector<known_answer> read_known_answers(const std::string& path)
{
    std::vector<known_answer> cases;
    long bits = -1;
    known_answer current;
    for (const std::string& line : read_lines(path)) {
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos || line[0] == '#')
            continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "Len") {
            bits = std::stol(value);
            current = known_answer{};
        } else if (name == "Key") {
            current.key = from_hex(value);
        } else if (name == "Msg") {
            current.message = from_hex(value);
            if (bits == 0)
                current.message.clear();
        } else if (name == "MD") {
            current.digest = value;
            cases.push_back(current);
        }
    }
    return cases;
}
