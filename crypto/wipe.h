// Wiping secrets: keys, seeds, nonces, key schedules and hash states that
// held them are cleared when the call that used them ends.
#ifndef TARVOLIN_WIPE_H
#define TARVOLIN_WIPE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Sets the `length` bytes at `data` to zero, in a way the compiler may not
// remove even when the bytes are never read again.
void crypto_wipe(void* data, std::size_t length);

// The bytes a vector holds (its elements; the vector stays as it is).
void crypto_wipe(std::vector<std::uint8_t>& bytes);

// Wipes an object whole: one without a destructor of its own (a key, a
// schedule, an optional of either), which is then all zero; or the bytes
// that a vector of them holds, or the characters of a string.
template <typename T>
void wipe_object(T& object)
{
    static_assert(std::is_trivially_destructible<T>::value, "an object wiped whole has no destructor of its own");
    crypto_wipe(&object, sizeof object);
}
inline void wipe_object(std::vector<std::uint8_t>& bytes)
{
    crypto_wipe(bytes);
}
inline void wipe_object(std::optional<std::vector<std::uint8_t>>& bytes)
{
    if (bytes)
        crypto_wipe(*bytes);
}
// The characters of a text (a key file's line).
inline void wipe_object(std::string& text)
{
    if (!text.empty())
        crypto_wipe(&text[0], text.size());
}

// Wipes `object` (wipe_object) when the scope that holds it ends, whichever
// return leaves it: declared after the object,
//   const auto wipe = wipe_at_exit(key);
template <typename T>
struct scope_wipe {
    T& object;
    ~scope_wipe() { wipe_object(object); }
};

template <typename T>
scope_wipe<T> wipe_at_exit(T& object)
{
    return scope_wipe<T>{object};
}

#endif
