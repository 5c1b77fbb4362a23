#include "token_format.h"

namespace {

// Whether `value` is one of the formats. A switch without a default: a
// format added to the enum without a case here does not compile, and one
// with its case but without its row fails the assertion below.
constexpr bool is_token_format(int value)
{
    switch (static_cast<token_format>(value)) {
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
    case TOKEN_FORMAT_3_0:
        return true;
    }
    return false;
}

// Each row at its enumerator's place, so that token_facts finds it.
constexpr bool rows_in_order()
{
    for (std::size_t i = 0; i < TOKEN_FORMAT_COUNT; ++i)
        if (TOKEN_FORMATS[i].format != static_cast<token_format>(i) || !is_token_format(static_cast<int>(i)))
            return false;
    return true;
}

static_assert(rows_in_order(), "TOKEN_FORMATS holds the formats in the order of the enum");
static_assert(!is_token_format(static_cast<int>(TOKEN_FORMAT_COUNT)), "a format without its row in TOKEN_FORMATS");

}  // namespace

std::optional<token_format> token_format_named(const std::string& text)
{
    for (const token_format_facts& facts : TOKEN_FORMATS)
        if (text == facts.version)
            return facts.format;
    return std::nullopt;
}

std::string token_version_list(const char* last)
{
    std::string list;
    for (std::size_t i = 0; i < TOKEN_FORMAT_COUNT; ++i) {
        if (i)
            list += i + 1 == TOKEN_FORMAT_COUNT ? std::string(" ") + last + " " : std::string(", ");
        list += TOKEN_FORMATS[i].version;
    }
    return list;
}

std::string token_format_label(token_format format)
{
    const token_format_facts& facts = token_facts(format);
    return std::string(facts.version) + " (" + facts.protection_name + ")";
}
