// The one time source of every program: the system's clock, or the time a
// test set.
#include "platform.h"

#include <atomic>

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
