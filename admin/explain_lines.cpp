#include "explain_logon.h"

#include "module_log_lines.h"
#include "text_values.h"

#include <cstring>

bool parse_line(std::string_view line, module_line* out)
{
    if (line.size() < 30 || line[0] != '[' || line[25] != ']' || line[26] != ' ')
        return false;
    // The function's name: letters and "_", then "(): ".
    std::size_t open = 27;
    while (open < line.size() && ((line[open] >= 'A' && line[open] <= 'Z') || (line[open] >= 'a' && line[open] <= 'z') ||
                                  line[open] == '_'))
        ++open;
    if (open == 27 || line.compare(open, 4, "(): ") != 0)
        return false;
    out->stamp = line.substr(1, 24);
    out->function = line.substr(27, open - 27);
    out->message = line.substr(open + 4);
    return true;
}

// log_value undone: "\xNN" (upper-case hex) back to its byte. False when the
// result would hold a zero byte, which no logged text can.
bool unescape(std::string_view text, std::string* out)
{
    static const char hex[] = "0123456789ABCDEF";
    out->clear();
    // The text as it is up to each "\x".
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t escape = text.find('\\', i);
        const std::size_t run = escape == std::string_view::npos ? text.size() - i : escape - i;
        out->append(text.data() + i, run);
        i += run;
        if (i == text.size())
            break;
        const char* high = nullptr;
        const char* low = nullptr;
        if (i + 3 < text.size() && text[i + 1] == 'x' && text[i + 2] && text[i + 3]) {
            high = std::strchr(hex, text[i + 2]);
            low = std::strchr(hex, text[i + 3]);
        }
        if (high && low) {
            const char byte = static_cast<char>((high - hex) << 4 | (low - hex));
            if (byte == 0)
                return false;
            *out += byte;
            i += 4;
        } else {
            *out += text[i];
            ++i;
        }
    }
    return true;
}

namespace {

// Whether `text` begins with `prefix`; the rest after it in `rest`.
bool begins_with(std::string_view text, std::string_view prefix, std::string_view* rest = nullptr)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (rest)
        *rest = text.substr(prefix.size());
    return true;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `text` is prefix, a value, suffix: the value between them.
bool value_between(std::string_view text, std::string_view prefix, std::string_view suffix, std::string_view* value)
{
    if (text.size() < prefix.size() + suffix.size() || !begins_with(text, prefix) || !ends_with(text, suffix))
        return false;
    *value = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return true;
}

// parse_int32 of a piece of a line.
bool int32_of(std::string_view text, std::int32_t* out)
{
    return parse_int32(std::string(text), out);
}

// A line's message format (module_log_lines.h) cut at its conversions ("%d"
// and "%s", the only ones the module's lines hold): the texts before,
// between and after them. "tokenlen=[%d] token=[%s]" gives "tokenlen=[",
// "] token=[" and "]".
std::vector<std::string> format_pieces(const char* format)
{
    std::vector<std::string> pieces(1);
    for (const char* c = format; *c; ++c) {
        if (c[0] == '%' && (c[1] == 'd' || c[1] == 's')) {
            pieces.emplace_back();
            ++c;
        } else {
            pieces.back() += *c;
        }
    }
    return pieces;
}

// The pieces of each line that carries values, the way the module writes it.
struct line_pieces {
    std::vector<std::string> accepted, refused;
    std::vector<std::string> check_entry, no_public_key, below_3_0_refused, previous_key, previous_public_key;
    std::vector<std::string> token_shown, token_data;
    std::vector<std::string> token_binding, below_3_1_refused, wrong_audience, replayed, store_unusable;
    // "] token=[(null)]": the rest of a token line that shows no token.
    std::string none_shown;
    // Each host parameter's line of its value and of a value refused
    // (nothing where its row has none).
    std::vector<std::string> parameter_value[HOST_PARAMETER_COUNT], parameter_refused[HOST_PARAMETER_COUNT];
};

const line_pieces& module_line_pieces()
{
    static const line_pieces pieces = [] {
        line_pieces p{
            format_pieces(MODULE_LINE_ACCEPTED),          format_pieces(MODULE_LINE_REFUSED),
            format_pieces(MODULE_LINE_CHECK_ENTRY),       format_pieces(MODULE_LINE_NO_PUBLIC_KEY),
            format_pieces(MODULE_LINE_BELOW_3_0_REFUSED), format_pieces(MODULE_LINE_PREVIOUS_KEY),
            format_pieces(MODULE_LINE_PREVIOUS_PUBLIC_KEY), format_pieces(MODULE_LINE_TOKEN_SHOWN),
            format_pieces(MODULE_LINE_TOKEN_DATA),        format_pieces(MODULE_LINE_TOKEN_BINDING),
            format_pieces(MODULE_LINE_BELOW_3_1_REFUSED), format_pieces(MODULE_LINE_WRONG_AUDIENCE),
            format_pieces(MODULE_LINE_REPLAYED),          format_pieces(MODULE_LINE_STORE_UNUSABLE),
            std::string(), {}, {}};
        p.none_shown = p.token_shown[1] + MODULE_TOKEN_NONE_SHOWN + p.token_shown[2];
        for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
            if (HOST_PARAMETERS[i].shown.line)
                p.parameter_value[i] = format_pieces(HOST_PARAMETERS[i].shown.line);
            if (HOST_PARAMETERS[i].refused.line)
                p.parameter_refused[i] = format_pieces(HOST_PARAMETERS[i].refused.line);
        }
        return p;
    }();
    return pieces;
}

// A host parameter's value `logged` as its line shows it, read back into
// `policy`; false, leaving it, for a value the module cannot have written.
bool read_parameter_value(const host_parameter& row, std::string_view logged, auth_policy* policy)
{
    const host_member& m = row.member;
    std::int32_t number = 0;
    std::string text;
    switch (host_reading_type(row.reading)) {
    case HOST_TYPE_FLAG:
        if (!int32_of(logged, &number) || (number != 0 && number != 1))
            return false;
        policy->*m.flag = number == 1;
        return true;
    case HOST_TYPE_TEXT:
        if (!unescape(logged, &text))
            return false;
        policy->*m.text = text;
        return true;
    case HOST_TYPE_NUMBER:
        if (!int32_of(logged, &number))
            return false;
        policy->*m.number = number;
        return true;
    case HOST_TYPE_FORMAT: {
        const std::optional<token_format> format = token_format_named(std::string(logged));
        if (!format)
            return false;
        policy->*m.format = *format;
        return true;
    }
    }
    return false;
}

}  // namespace

void start_logon(logon& l, std::size_t line, std::string_view stamp, const stamp_fields& fields)
{
    // The texts keep their room for the next logon's.
    std::string texts[4] = {std::move(l.stamp), std::move(l.login), std::move(l.version), std::move(l.user)};
    l = logon{};
    l.stamp = std::move(texts[0]);
    l.login = std::move(texts[1]);
    l.version = std::move(texts[2]);
    l.user = std::move(texts[3]);
    l.stamp.assign(stamp.data(), stamp.size());
    l.login.clear();
    l.version.clear();
    l.user.clear();
    l.line = line;
    l.fields = fields;
    l.check_fields = fields;
}

// Reads one line of a logon into what is known of it; false when it is no
// line of the module's.
bool read_logon_line(logon& l, const module_line& m, const stamp_fields& fields)
{
    const line_pieces& p = module_line_pieces();
    const std::string_view text = m.message;
    std::string_view value;
    if (m.function == MODULE_LOG_SUBMIT) {
        for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
            const std::vector<std::string>& shown = p.parameter_value[i];
            const std::vector<std::string>& refused = p.parameter_refused[i];
            if (!shown.empty() && value_between(text, shown[0], shown[1], &value))
                return (l.logged[i] = read_parameter_value(HOST_PARAMETERS[i], value, &l.policy));
            if (!refused.empty() && value_between(text, refused[0], refused[1], &value)) {
                l.refused = &HOST_PARAMETERS[i];
                return true;
            }
        }
        if (text == MODULE_LINE_USER_NOT_CONVERTED)
            return (l.user_conversion = true);
        if (text == MODULE_LINE_PASSWORD_NOT_CONVERTED)
            return (l.password_conversion = true);
        if (begins_with(text, p.accepted[0])) {
            l.result = OUTCOME_ACCEPTED;
            return true;
        }
        if (begins_with(text, p.refused[0])) {
            l.result = OUTCOME_REFUSED;
            return true;
        }
        return false;
    }
    if (m.function == MODULE_LOG_CHECK) {
        if (value_between(text, p.check_entry[0], p.check_entry[1], &value)) {
            l.login.assign(value.data(), value.size());
            l.check_fields = fields;
            return (l.checked = true);
        }
        if (text == MODULE_LINE_NO_KEY || begins_with(text, p.no_public_key[0]))
            return (l.key_problem = true);
        if (text == MODULE_LINE_BAD_SIGNATURE)
            return (l.signature_bad = true);
        if (value_between(text, p.below_3_0_refused[0], p.below_3_0_refused[1], &value)) {
            l.policy.min_format = TOKEN_FORMAT_3_0;
            return true;
        }
        if (begins_with(text, p.previous_public_key[0]))
            return (l.previous_used = true);
        // "the token is for audience=[A] nonce=N": A before the last "] nonce=".
        if (begins_with(text, p.token_binding[0], &value)) {
            const std::size_t close = value.rfind(p.token_binding[1]);
            if (close == std::string_view::npos)
                return false;
            l.audience.assign(value.data(), close);
            return (l.have_audience = true);
        }
        if (begins_with(text, p.below_3_1_refused[0]) && ends_with(text, p.below_3_1_refused[2])) {
            l.policy.min_format = TOKEN_FORMAT_3_1;
            return true;
        }
        if (value_between(text, p.wrong_audience[0], p.wrong_audience[1], &value))
            return (l.wrong_audience = true);
        if (value_between(text, p.replayed[0], p.replayed[1], &value))
            return (l.replayed = int32_of(value, &l.first_used));
        // "Replay store [PATH] PROBLEM; logon refused.": PATH before the last "] ".
        if (value_between(text, p.store_unusable[0], p.store_unusable[2], &value)) {
            const std::size_t close = value.rfind(p.store_unusable[1]);
            if (close == std::string_view::npos)
                return false;
            l.store_path.assign(value.data(), close);
            const std::string_view problem = value.substr(close + p.store_unusable[1].size());
            l.store_problem.assign(problem.data(), problem.size());
            return (l.store_unusable = true);
        }
        // "tokenlen=[N] token=[T]": N before the first "] token=[".
        if (begins_with(text, p.token_shown[0], &value)) {
            const std::size_t close = value.find(p.token_shown[1]);
            l.have_tokenlen = close != std::string_view::npos && ends_with(value, p.token_shown[2]) &&
                              int32_of(value.substr(0, close), &l.tokenlen) && l.tokenlen >= 0;
            l.no_token = l.have_tokenlen && l.tokenlen == 0 && value.substr(close) == p.none_shown;
            return l.have_tokenlen;
        }
        if (text == MODULE_LINE_VERSION_1_0_REFUSED) {
            l.policy.min_format = std::max(l.policy.min_format, TOKEN_FORMAT_2_0);
            return true;
        }
        if (text == MODULE_LINE_BROKEN_SEAL)
            return (l.seal_broken = true);
        if (begins_with(text, p.previous_key[0]))
            return (l.previous_used = true);
        return false;
    }
    if (m.function == MODULE_LOG_GET_TOKEN) {
        if (text == MODULE_LINE_NOT_PARSED) {
            l.have_token_line = true;
            l.parsed = false;
            return true;
        }
        // "version=V user=U ctime=C": C after the last " ctime=", V before
        // the first " user=" (a version has at most 9 bytes).
        if (begins_with(text, p.token_data[0], &value)) {
            const std::string& user_is = p.token_data[1];
            const std::string& ctime_is = p.token_data[2];
            const std::size_t c = value.rfind(ctime_is);
            const std::size_t u = value.find(user_is);
            if (c == std::string_view::npos || u == std::string_view::npos || u > c ||
                !int32_of(value.substr(c + ctime_is.size()), &l.ctime) || l.ctime == 0)
                return false;
            l.version.assign(value.data(), u);
            l.user.assign(value.data() + u + user_is.size(), c - u - user_is.size());
            l.have_token_line = l.parsed = true;
            return true;
        }
    }
    return false;
}
