// Parts of the platform layer that are the same on every build.
#include "platform.h"

#include <atomic>
#include <climits>

namespace {

// The time a test set, while `test_time_set`.
std::atomic<bool> test_time_set{false};
std::atomic<std::int64_t> test_time{0};

}  // namespace

void plat_set_time_for_test(const std::int64_t* seconds)
{
    if (seconds)
        test_time.store(*seconds, std::memory_order_relaxed);
    test_time_set.store(seconds != nullptr, std::memory_order_relaxed);
}

std::int64_t plat_time_seconds()
{
    if (test_time_set.load(std::memory_order_relaxed))
        return test_time.load(std::memory_order_relaxed);
    return plat_system_time();
}

std::int32_t plat_time_now()
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(plat_time_seconds())));
}

std::string plat_text_crlf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool plat_text_out(std::FILE* stream, const std::string& text)
{
    return plat_text_out(stream, text.data(), text.size());
}

std::string plat_install_path(const std::string& install_dir, const char* relative)
{
    std::string path = install_dir + relative;
#if defined(_WIN32)
    for (std::size_t i = install_dir.size(); i < path.size(); ++i)
        if (path[i] == '/')
            path[i] = '\\';
#endif
    return path;
}

int plat_wide_length_within(const char16_t* wide, int bound)
{
    for (int n = 0; n < bound; ++n)
        if (wide[n] == 0)
            return n;
    return -1;
}

int plat_wide_search_bound(int out_size)
{
    // Each byte written takes at most two units (a surrogate pair that
    // becomes one "?"); the terminator takes one.
    return out_size > INT_MAX / 2 ? INT_MAX : 2 * out_size - 1;
}

bool plat_path_missing(const char* path)
{
    return plat_path_lookup(path) == PLAT_PATH_MISSING;
}
