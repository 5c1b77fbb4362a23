#include "auth_module.h"

#include "keyfile.h"
#include "token.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

std::atomic<std::int32_t> max_life{300};

// Signed 32-bit differences and negations that wrap, done unsigned.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

std::int32_t token_max_life()
{
    return max_life.load(std::memory_order_relaxed);
}

void set_token_max_life(std::int32_t seconds)
{
    max_life.store(seconds, std::memory_order_relaxed);
}

std::int32_t max_life_seconds(const char* minutes)
{
    const std::int64_t seconds = parse_decimal_bounded(minutes, INT32_MAX) * 60;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(seconds);
}

int authentication_check(const char* login, const char* password, std::int32_t max_life, const diag_log* log)
{
    const std::int32_t now = plat_time_now();
    diag_log_line(log, "authentication_check", "login=[%s]", log_value(login).c_str());

    const std::optional<des_key_schedule> schedule = load_shared_key(plat_module_key_path());
    if (!schedule) {
        diag_log_line(log, "authentication_check", "Problem with 3DES key.");
        return 0;
    }

    std::optional<std::vector<std::uint8_t>> data;
    DecryptToken(&*schedule, password, data);
    // The deciphered bytes as text: up to the first zero, within the length.
    std::string shown = "(null)";
    if (data) {
        const auto* bytes = data->data();
        const std::size_t n = data->size();
        const void* zero = n ? std::memchr(bytes, 0, n) : nullptr;
        shown.assign(reinterpret_cast<const char*>(bytes),
                     zero ? static_cast<const std::uint8_t*>(zero) - bytes : n);
    }
    diag_log_line(log, "authentication_check", "tokenlen=[%d] token=[%s]", data ? static_cast<int>(data->size()) : 0,
                  log_value(shown).c_str());

    const TokenData token = GetToken(data ? data->size() : 0, data ? data->data() : nullptr, log);
    if (std::strcmp(login, token.user) != 0)
        return 0;
    if (std::strcmp(token.version, "1.0") != 0)
        return 0;
    const std::int32_t age = wrapping_sub(now, token.ctime);
    if (age >= max_life || age <= wrapping_sub(0, max_life))
        return 0;
    return 1;
}
