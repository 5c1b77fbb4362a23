// XGDKExtSubmit under a host of this target's own. The module reads its key
// at its built-in path, under the build's install directory, where the
// fixed key is put at start, and a previous key beside it, replaced 10 to
// 20 minutes ago.
//
// Input: two flags bytes, a 32-bit time offset (low byte first), then pieces
// split at zero bytes, each turned into UTF-16 by fuzz_wide where the host
// passes it: the user name, the password, the maximum age text, for a token
// issued here its user, time text and version (bytes as they are), the
// previous key's life text and the minimum token version text; then one
// piece for each other parameter of the module's table (host_parameters.h),
// in the table's order, which the host sets when the input holds its piece.
// The central log (~kx_syslog) is never switched on here: it would write to
// this machine's own log. There is no public key file beside the key, so a
// 3.0 token is read as 1.0 unless the minimum version is 3.0.
//
// The result, the status word, the numbers kept and every log line must be
// what an independent decision gives: the code page conversion, each
// parameter read as its reading says (the parameters this reference knows
// must be read as it knows them), the base64 decoding, OpenSSL's
// deciphering (1.0) or HMAC seal (2.0) under either key and the token parse
// of the references, the minimum version, and the windows around the time
// of the call. No log line may hold the password.
#include "fuzz_support.h"
#include "auth_module.h"
#include "auth_check.h"
#include "host_parameters.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

enum {
    // first flags byte
    HAS_LOG = 1,
    LOG_REFUSED = 2,  // the log parameter names a directory
    HAS_MAX_LIFE = 4,
    SKIP = 8,             // the word behind argument 8 is not 0
    ISSUED = 16,          // the password is a token made here from the fields below
    TOKEN_USER = 32,      // its user from piece 3, else the converted user name
    TOKEN_TIME = 64,      // its time text from piece 4, else now + offset
    TOKEN_VERSION = 128,  // its version from piece 5, else "1.0"
    // second flags byte
    NO_STATUS = 1,
    NO_SKIP = 2,
    NO_HOST = 4,
    NO_LOOKUP = 8,
    HAS_PREVIOUS_LIFE = 16,  // ~kx_previous_key_life from piece 6
    UNDER_PREVIOUS = 32,     // the issued token is enciphered (sealed) with the previous key
    SEALED = 64,             // the issued token is a 2.0 token, version "2.0" unless piece 5 gives it
    HAS_MIN_VERSION = 128,   // ~kx_auth_token_min_version from piece 7
};

// The key before the last rotation.
const char PREVIOUS_KEY_TEXT[] = "8-66Ssrp+64Lv5UqR1TFZrCY2YkZgEJl";
const std::uint8_t PREVIOUS_KEY[24] = {0xf3, 0xfe, 0xba, 0x4a, 0xca, 0xe9, 0xfb, 0xae, 0x0b, 0xbf, 0x95, 0x2a,
                                       0x47, 0x54, 0xc5, 0x66, 0xb0, 0x98, 0xd9, 0x89, 0x19, 0x80, 0x42, 0x65};

// The parameters this reference knows, each read as `reading` and logged
// as `logged` (the module's table must agree), with its lines in
// module_log_lines.txt (the value's {name} in them); and how the input sets
// it: when bit `flag` of flags byte `byte` is set, to piece `piece`.
struct known_parameter {
    const char* name;
    host_reading reading;
    host_logged logged;
    const char* value_line;
    const char* refused_line;
    const char* value_name;
    int byte;
    unsigned flag;
    std::size_t piece;
};

enum { NO_PIECE = 0 };  // piece 0 is the user name: the log's path, or never set

const known_parameter KNOWN[] = {
    {"~kx_syslog", HOST_SWITCH, HOST_NOT_LOGGED, nullptr, nullptr, nullptr, 0, 0, NO_PIECE},
    {"~kx_debuglogfilename", HOST_LOG_FILE, HOST_NOT_LOGGED, nullptr, nullptr, nullptr, 0, HAS_LOG, NO_PIECE},
    {"~kx_auth_token_max_life", HOST_MINUTES, HOST_LOGGED_ALWAYS, "max_life", nullptr, "seconds", 0, HAS_MAX_LIFE, 2},
    {"~kx_previous_key_life", HOST_MINUTES_AT_MOST, HOST_NOT_LOGGED, nullptr, nullptr, nullptr, 1, HAS_PREVIOUS_LIFE,
     6},
    {"~kx_auth_token_min_version", HOST_TOKEN_FORMAT, HOST_NOT_LOGGED, nullptr, "min_version_unknown", "value", 1,
     HAS_MIN_VERSION, 7},
};
enum { FIRST_OTHER_PIECE = 8 };

// Each row of the module's table: its name as the host's lookup gets it,
// and what this reference knows of it (null: a piece of its own).
struct table_row {
    std::u16string name;
    const known_parameter* known;
    std::size_t piece;
};
std::vector<table_row> rows;

struct fuzz_host {
    HostInterface host;
    const char16_t* values[HOST_PARAMETER_COUNT];
    int unexpected;
};

std::string log_path, log_dir, previous_path, public_path;
std::u16string log_wide, log_dir_wide;

const char16_t* PLAT_CDECL lookup(host_word context, const char16_t* name, host_word eight)
{
    fuzz_host* h = reinterpret_cast<fuzz_host*>(context);
    if (eight != 8)
        ++h->unexpected;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name)
            return h->values[i];
    ++h->unexpected;
    return nullptr;
}

// A decimal number as its digits give it, held to `most` either way.
long long ref_held(const std::string& text, long long most)
{
    bool negative = false;
    std::size_t i = ref_decimal_start(text, &negative);
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < 100000000000LL)
            value = value * 10 + (text[i] - '0');
    value = std::min(value, most);
    return negative ? -value : value;
}

// Whole minutes as seconds, held to what signed 32-bit seconds hold.
std::int32_t ref_minutes(const std::string& text)
{
    const long long seconds = ref_held(text, 100000000000LL) * 60;
    return static_cast<std::int32_t>(seconds > INT32_MAX ? INT32_MAX : seconds < INT32_MIN ? INT32_MIN : seconds);
}

// What the host set one parameter to, as this reference reads it.
struct ref_parameter {
    bool set;
    std::optional<std::string> bytes;  // converted; nothing when it does not convert
    bool refuses_logon;                // read no further: it does not convert, or its log does not open
    bool value_refused;                // converts, but its reading does not take it
    std::string shown;                 // the value as a log line shows it
    std::int32_t number;
    std::optional<token_format> format;
};

// `text`, the value of `row`, read as its reading says; `log_refused` when
// it names the folder that cannot be a log.
ref_parameter ref_read(const host_parameter& row, const std::u16string& text, bool log_refused)
{
    ref_parameter r{};
    bool unused = false;
    r.set = true;
    r.bytes = ref_cp1252(text, 255, &unused);
    const auth_policy defaults;
    switch (row.reading) {
    case HOST_SWITCH:
        r.shown = r.bytes && *r.bytes == "1" ? "1" : "0";
        return r;
    case HOST_LOG_FILE:
        r.refuses_logon = !r.bytes || log_refused;
        return r;
    case HOST_TEXT:
        r.refuses_logon = !r.bytes;
        r.shown = ref_log_value(r.bytes.value_or(""));
        return r;
    case HOST_MINUTES:
    case HOST_MINUTES_AT_MOST:
    case HOST_NUMBER:
        r.refuses_logon = !r.bytes;
        if (!r.bytes)
            return r;
        if (row.reading == HOST_NUMBER)
            r.number = static_cast<std::int32_t>(ref_held(*r.bytes, INT32_MAX));
        else
            r.number = ref_minutes(*r.bytes);
        if (row.reading == HOST_MINUTES_AT_MOST)
            r.number = std::min(r.number, defaults.*row.member.number);
        r.shown = std::to_string(r.number);
        return r;
    case HOST_TOKEN_FORMAT:
        // Exactly one of the versions; any other value refuses the logon.
        r.refuses_logon = !r.bytes;
        if (!r.bytes)
            return r;
        r.format = *r.bytes == "1.0"   ? TOKEN_FORMAT_1_0
                   : *r.bytes == "2.0" ? TOKEN_FORMAT_2_0
                   : *r.bytes == "3.0" ? TOKEN_FORMAT_3_0
                   : *r.bytes == "3.1" ? TOKEN_FORMAT_3_1
                                       : std::optional<token_format>();
        r.value_refused = !r.format;
        r.shown = r.format ? *r.bytes : ref_log_value(*r.bytes);
        return r;
    }
    return r;
}

// The default of a parameter the host did not set, as a line shows it.
std::string ref_default_shown(const host_parameter& row)
{
    const auth_policy defaults;
    const host_member& m = row.member;
    switch (host_reading_type(row.reading)) {
    case HOST_TYPE_FLAG: return defaults.*m.flag ? "1" : "0";
    case HOST_TYPE_TEXT: return ref_log_value((defaults.*m.text).value_or(""));
    case HOST_TYPE_NUMBER: return std::to_string(defaults.*m.number);
    case HOST_TYPE_FORMAT: return token_facts(defaults.*m.format).version;
    }
    return "";
}

// A line of XGDKExtSubmit's in the module's table, as fuzz_log_lines gives
// it: its one conversion replaced by `value`.
std::string ref_submit_line(const char* format, const std::string& value)
{
    std::string line = format;
    const std::size_t at = line.find('%');
    return "XGDKExtSubmit(): " + line.replace(at, 2, value);
}

// Whether `then` lies less than `life` seconds before or after `now`, in
// wrapping 32-bit seconds.
bool ref_within(std::int32_t now, std::int32_t then, std::int32_t life)
{
    const std::int32_t age = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then));
    return age < life && static_cast<long long>(age) > -static_cast<long long>(life);
}

// Whether a previous key rotated at `rotated` is honoured at `now`: from the
// smaller of the maximum age and the life (at least 0) before the rotation
// time, until less than `life` after it.
bool ref_previous_honoured(std::int32_t now, std::int32_t rotated, std::int32_t max_life, std::int32_t life)
{
    const long long since =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(rotated));
    const long long before = std::max(0LL, std::min<long long>(max_life, life));
    return since < life && since >= -before;
}

// The rotation time of the previous key file: within the last 10 to 20
// minutes, the same for every process in the same 10 minutes.
std::int32_t rotation_time(std::time_t now)
{
    return static_cast<std::int32_t>(now / 600 * 600 - 600);
}

std::string previous_text(std::int32_t rotated)
{
    return std::string(PREVIOUS_KEY_TEXT) + "\n" + std::to_string(rotated) + "\n";
}

std::string wide_show(const std::u16string& wide)
{
    std::string out;
    for (char16_t c : wide) {
        char unit[8];
        std::snprintf(unit, sizeof unit, c < 128 && c >= 32 ? "%c" : "\\u%04x", c);
        out += unit;
    }
    return out;
}

enum accepted_under { UNDER_NONE, UNDER_KEY, UNDER_PREVIOUS_KEY };

// What the token check decides at `now`.
struct ref_check {
    std::vector<std::string> lines;  // from the tokenlen line on
    accepted_under under;
};

// A token as the module reads it under one key: 2.0 when its bytes say
// so, with M when its text is the one their encoding gives, the seal holds
// and M is well formed (seal_broken when the text or the seal is not);
// else 1.0, deciphered when it decodes to whole blocks.
struct ref_opened {
    token_format format;  // 1.0 or 2.0: no public key is here
    bool seal_broken;
    std::optional<bytes> plain;
};

ref_opened ref_open(const std::uint8_t key[24], const std::string& token)
{
    const bytes decoded =
        ref_b64_decode(REF_ALPHABET, reinterpret_cast<const std::uint8_t*>(token.data()), token.size()).data;
    if (ref_is_sealed(decoded)) {
        if (ref_b64_encode(decoded.data(), decoded.size()) != token)
            return ref_opened{TOKEN_FORMAT_2_0, true, std::nullopt};
        bytes m;
        const ref_seal seal = ref_open_sealed(key, decoded, &m);
        if (seal == REF_SEAL_OK)
            return ref_opened{TOKEN_FORMAT_2_0, false, m};
        return ref_opened{TOKEN_FORMAT_2_0, seal == REF_SEAL_BROKEN, std::nullopt};
    }
    if (decoded.size() % 8 != 0)
        return ref_opened{TOKEN_FORMAT_1_0, false, std::nullopt};
    return ref_opened{TOKEN_FORMAT_1_0, false, ossl_tdes_ecb(false, key, decoded.data(), decoded.size())};
}

ref_token ref_fields(const ref_opened& o)
{
    return o.plain ? ref_parse_token(o.plain->data(), o.plain->size()) : ref_token{};
}

// A token of this login in its own format's version, of the format
// `min_format` or a later one.
bool ref_accepts(const std::string& login, const ref_opened& o, std::int32_t now, std::int32_t max_life,
                 token_format min_format)
{
    const ref_token t = ref_fields(o);
    const char* version = o.format == TOKEN_FORMAT_2_0 ? "2.0" : "1.0";
    return login == t.user && std::string(t.version) == version && o.format >= min_format &&
           ref_within(now, t.ctime, max_life);
}

ref_check ref_decide(const std::string& login, const std::string& token, std::int32_t now, std::int32_t max_life,
                     std::int32_t previous_life, std::int32_t rotated, token_format min_format)
{
    ref_check c{{}, UNDER_NONE};
    const ref_opened opened = ref_open(FUZZ_KEY, token);
    const std::optional<bytes>& plain = opened.plain;
    std::string shown = "(null)";
    if (plain)
        shown = std::string(plain->begin(), plain->end()).c_str();
    c.lines.push_back(fuzz_module_line(
        "token_shown", {{"length", std::to_string(plain ? plain->size() : 0)}, {"shown", ref_log_value(shown)}}));
    const ref_token t = ref_fields(opened);
    if (t.ctime != 0)
        c.lines.push_back(fuzz_module_line("token_data", {{"version", ref_log_value(t.version)},
                                                          {"user", ref_log_value(t.user)},
                                                          {"ctime", std::to_string(t.ctime)}}));
    else
        c.lines.push_back(fuzz_module_line("not_parsed"));
    if (opened.seal_broken)
        c.lines.push_back(fuzz_module_line("broken_seal"));
    if (ref_accepts(login, opened, now, max_life, min_format)) {
        c.under = UNDER_KEY;
    } else if (min_format == TOKEN_FORMAT_2_0 && opened.format == TOKEN_FORMAT_1_0 && login == t.user &&
               std::string(t.version) == "1.0") {
        // A 1.0 token of this login, refused for its format alone, and said so.
        c.lines.push_back(fuzz_module_line("version_1_0_refused"));
    } else if (ref_previous_honoured(now, rotated, max_life, previous_life) &&
               ref_accepts(login, ref_open(PREVIOUS_KEY, token), now, max_life, min_format)) {
        c.under = UNDER_PREVIOUS_KEY;
        c.lines.push_back(fuzz_module_line("previous_key", {{"rotated", std::to_string(rotated)}}));
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The module's table, each known row as this reference knows it.
    std::size_t other_piece = FIRST_OTHER_PIECE;
    for (const host_parameter& row : HOST_PARAMETERS) {
        char16_t name[HOST_NAME_SIZE];
        host_parameter_wide_name(row, name);
        const known_parameter* known = nullptr;
        for (const known_parameter& k : KNOWN)
            if (std::strcmp(k.name, row.name) == 0)
                known = &k;
        if (known)
            FUZZ_CHECK(known->reading == row.reading && known->logged == row.shown.when,
                       std::string("the module's table reads or logs ") + row.name + " otherwise than this reference");
        rows.push_back(table_row{name, known, known ? known->piece : other_piece++});
    }
    for (const known_parameter& k : KNOWN) {
        bool found = false;
        for (const host_parameter& row : HOST_PARAMETERS)
            found = found || std::strcmp(k.name, row.name) == 0;
        FUZZ_CHECK(found, std::string("the module's table has no ") + k.name);
    }

    // Several fuzzing processes may share the install directory: the key
    // files are only ever replaced whole, and always by the same texts.
    const std::string key_path = plat_module_key_path();
    fuzz_make_dirs(key_path.substr(0, key_path.rfind('/')));
    if (fuzz_read_file(key_path) != FUZZ_KEY_TEXT)
        fuzz_replace_file(key_path, FUZZ_KEY_TEXT);
    previous_path = key_path + ".previous";
    public_path = key_path.substr(0, key_path.rfind('/') + 1) + "tarvolin.pub";
    fuzz_remove(public_path);
    log_path = fuzz_scratch_dir() + "/module.log";
    log_dir = fuzz_scratch_dir() + "/logdir";
    fuzz_make_dirs(log_dir);
    log_wide.assign(log_path.begin(), log_path.end());
    log_dir_wide.assign(log_dir.begin(), log_dir.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t head[6] = {0, 0, 0, 0, 0, 0};
    std::memcpy(head, data, size < 6 ? size : 6);
    const unsigned flags = head[0], more = head[1];
    const std::int32_t offset =
        static_cast<std::int32_t>(head[2] | head[3] << 8 | head[4] << 16 | static_cast<std::uint32_t>(head[5]) << 24);
    std::vector<std::string> pieces(1);
    for (std::size_t i = 6; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    const std::size_t given = pieces.size();
    pieces.resize(std::max<std::size_t>(pieces.size(), FIRST_OTHER_PIECE + HOST_PARAMETER_COUNT));

    const std::int32_t rotated = rotation_time(std::time(nullptr));
    const std::string previous = previous_text(rotated);
    if (fuzz_read_file(previous_path) != previous)
        fuzz_replace_file(previous_path, previous);

    const std::u16string user = fuzz_wide(pieces[0]);
    bool user_defaulted = false, unused = false;
    const std::optional<std::string> login = ref_cp1252(user, 255, &user_defaulted);

    const std::time_t before = std::time(nullptr);
    std::u16string password = fuzz_wide(pieces[1]);
    if (flags & ISSUED) {
        const std::string token_user = (flags & TOKEN_USER) ? pieces[3] : login.value_or("");
        const std::string time_text = (flags & TOKEN_TIME)
                                          ? pieces[4]
                                          : std::to_string(static_cast<std::int32_t>(
                                                static_cast<std::uint32_t>(before) + static_cast<std::uint32_t>(offset)));
        const std::uint8_t* key = (more & UNDER_PREVIOUS) ? PREVIOUS_KEY : FUZZ_KEY;
        const std::string version = (flags & TOKEN_VERSION) ? pieces[5] : (more & SEALED) ? "2.0" : "1.0";
        const std::string text = (more & SEALED) ? ref_sealed_text(key, version, token_user, time_text)
                                                 : ref_token_text(key, version, token_user, time_text);
        password.assign(text.begin(), text.end());
    }

    // What the host sets each parameter to: a known one as its flag says
    // (the log to the scratch log, or to a folder), any other when the
    // input holds its piece.
    const bool log_refused = (flags & HAS_LOG) && (flags & LOG_REFUSED);
    std::vector<std::u16string> texts(HOST_PARAMETER_COUNT);
    fuzz_host h{{0, lookup}, {}, 0};
    h.host.context = reinterpret_cast<host_word>(&h);
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const known_parameter* k = rows[i].known;
        const bool set = k ? ((k->byte ? more : flags) & k->flag) != 0 : rows[i].piece < given;
        if (!set)
            continue;
        if (HOST_PARAMETERS[i].reading == HOST_LOG_FILE)
            texts[i] = log_refused ? log_dir_wide : log_wide;
        else
            texts[i] = fuzz_wide(pieces[rows[i].piece]);
        h.values[i] = texts[i].c_str();
    }
    if (more & NO_LOOKUP)
        h.host.lookup_parameter = nullptr;
    std::uint32_t status_word = 0xC0FFEE, skip_word = (flags & SKIP) ? 1 : 0;
    std::uint32_t* status = (more & NO_STATUS) ? nullptr : &status_word;
    const std::uint32_t* skip = (more & NO_SKIP) ? nullptr : &skip_word;
    const HostInterface* host = (more & NO_HOST) ? nullptr : &h.host;

    fuzz_remove(log_path);
    // Each input starts from the module's first state, so that it replays
    // alone: every kept number at its default.
    const auth_policy defaults;
    for (const host_parameter& row : HOST_PARAMETERS)
        if (row.kept)
            row.kept->store(defaults.*row.member.number);
    const std::time_t from = std::time(nullptr);
    const std::int32_t result = XGDKExtSubmit(0, host, user.c_str(), password.c_str(), 0, 0, status, skip);
    const std::time_t to = std::time(nullptr);
    FUZZ_CHECK(h.unexpected == 0, "a lookup other than the module's parameters, or without the 8");
    // Another fuzzing process replaced the previous key file meanwhile: no
    // telling which one the call saw.
    if (fuzz_read_file(previous_path) != previous)
        return 0;

    // The parameters in the table's order, up to the first that refuses
    // the logon, before which the rest are not read.
    std::vector<ref_parameter> read(HOST_PARAMETER_COUNT);
    bool read_all = host && h.host.lookup_parameter;
    for (std::size_t i = 0; read_all && i < HOST_PARAMETER_COUNT; ++i) {
        if (!h.values[i])
            continue;
        read[i] = ref_read(HOST_PARAMETERS[i], texts[i], log_refused);
        read_all = !read[i].refuses_logon;
    }
    // The number of a parameter as the logon applies it: the value read,
    // else what is kept (here the default), else the default.
    const auto number_of = [&](const char* name) {
        for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
            if (std::strcmp(HOST_PARAMETERS[i].name, name) == 0)
                return read[i].set && !read[i].refuses_logon ? read[i].number
                                                             : defaults.*HOST_PARAMETERS[i].member.number;
        fuzz_fail("a parameter of the reference", std::string("no row ") + name);
    };

    // The independent decision and the lines that go with it.
    std::vector<std::string> want_log;
    auto log = [&](const char* name, const fuzz_values& values = {}) {
        want_log.push_back(fuzz_module_line(name, values));
    };
    std::int32_t want = 4;
    bool status_set = false;
    const std::optional<std::string> token = ref_cp1252(password, 255, &unused);
    const std::string who = "user " + wide_show(user) + " password " + wide_show(password);
    if (read_all) {
        const std::int32_t max_life = number_of("~kx_auth_token_max_life");
        const std::int32_t previous_life = number_of("~kx_previous_key_life");
        log("request");
        // Each value line its row has, then the first value refused.
        const host_parameter* refused = nullptr;
        std::string refused_shown;
        for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
            const host_parameter& row = HOST_PARAMETERS[i];
            const known_parameter* k = rows[i].known;
            if (!refused && read[i].value_refused) {
                refused = &row;
                refused_shown = read[i].shown;
            }
            if (row.shown.when == HOST_NOT_LOGGED || (row.shown.when == HOST_LOGGED_WHEN_SET && !read[i].set))
                continue;
            // A value refused leaves the default, which the line shows.
            const std::string shown =
                read[i].set && !read[i].value_refused ? read[i].shown : ref_default_shown(row);
            if (k && k->value_line)
                log(k->value_line, {{k->value_name, shown}});
            else
                want_log.push_back(ref_submit_line(row.shown.line, shown));
        }
        // Without the parameter every format; "1.0" the same; "2.0" no
        // 1.0 token; "3.0" only signed tokens; any other value no logon.
        std::optional<token_format> min_format = TOKEN_FORMAT_1_0;
        for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
            if (std::strcmp(HOST_PARAMETERS[i].name, "~kx_auth_token_min_version") == 0 && read[i].set)
                min_format = read[i].format;
        // An audience list or a replay store (~kx_auth_token_audience,
        // ~kx_auth_token_single_use), whatever its value: only 3.1 tokens.
        const auto is_set = [&](const char* name) {
            for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i)
                if (std::strcmp(HOST_PARAMETERS[i].name, name) == 0)
                    return read[i].set;
            fuzz_fail("a parameter of the reference", std::string("no row ") + name);
        };
        const bool audiences = is_set("~kx_auth_token_audience"), store = is_set("~kx_auth_token_single_use");
        const char* const only_3_1 = min_format == TOKEN_FORMAT_3_1 ? "~kx_auth_token_min_version is 3.1"
                                     : audiences                    ? "~kx_auth_token_audience is set"
                                                                    : "~kx_auth_token_single_use is set";
        if (min_format && *min_format < TOKEN_FORMAT_3_1 && (audiences || store))
            min_format = TOKEN_FORMAT_3_1;
        status_set = !refused;
        if (refused) {
            const known_parameter* k = rows[static_cast<std::size_t>(refused - HOST_PARAMETERS)].known;
            if (k && k->refused_line)
                log(k->refused_line, {{k->value_name, refused_shown}});
            else
                want_log.push_back(ref_submit_line(refused->refused.line, refused_shown));
        } else if (skip && *skip != 0) {
            want = 0;
        } else if (!login || user_defaulted) {
            log("user_not_converted");
        } else if (!token) {
            log("password_not_converted");
        } else if (*min_format >= TOKEN_FORMAT_3_0) {
            // Only a signed token in the text issued, of the minimum's
            // format or later, is checked, under a public key file that is
            // not there; any other is refused for its version, which its
            // bytes name.
            log("check_entry", {{"login", ref_log_value(*login)}});
            const bytes decoded =
                ref_b64_decode(REF_ALPHABET, reinterpret_cast<const std::uint8_t*>(token->data()), token->size()).data;
            // Signed only in its own text; else as its bytes name it.
            const std::string head = decoded.size() > 64 ? std::string(decoded.begin(), decoded.begin() + 4) : "";
            const bool as_issued = ref_b64_encode(decoded.data(), decoded.size()) == *token;
            const token_format format = as_issued && head == std::string("3.1\0", 4)   ? TOKEN_FORMAT_3_1
                                        : as_issued && head == std::string("3.0\0", 4) ? TOKEN_FORMAT_3_0
                                        : ref_is_sealed(decoded)                       ? TOKEN_FORMAT_2_0
                                                                                       : TOKEN_FORMAT_1_0;
            const char* const versions[] = {"1.0", "2.0", "3.0", "3.1"};
            if (format >= *min_format)
                log("no_public_key", {{"path", ref_log_value(public_path)},
                                      {"problem", "the file cannot be opened (it is missing, or there is no right "
                                                  "to read it)"}});
            else if (*min_format == TOKEN_FORMAT_3_0)
                log("below_3_0_refused", {{"version", versions[format]}});
            else
                log("below_3_1_refused", {{"version", versions[format]}, {"why", only_3_1}});
            log("refused", {{"login", ref_log_value(*login)}});
        } else {
            log("check_entry", {{"login", ref_log_value(*login)}});
            // The clock may pass a second during the call: a decision that
            // differs between the two readings may go either way.
            const ref_check early = ref_decide(*login, *token, static_cast<std::int32_t>(from), max_life,
                                               previous_life, rotated, *min_format);
            const ref_check late = ref_decide(*login, *token, static_cast<std::int32_t>(to), max_life,
                                              previous_life, rotated, *min_format);
            ref_check check = early;
            if (early.under != late.under && (result == 0) == (late.under != UNDER_NONE))
                check = late;
            want_log.insert(want_log.end(), check.lines.begin(), check.lines.end());
            want = check.under != UNDER_NONE ? 0 : 4;
            log(want == 0 ? "accepted" : "refused", {{"login", ref_log_value(*login)}});
        }
    }
    if (!(flags & HAS_LOG))
        want_log.clear();

    FUZZ_CHECK(result == want, "result " + std::to_string(result) + ", want " + std::to_string(want) + " for " + who);
    if (status)
        FUZZ_CHECK(status_word == (status_set ? 0u : 0xC0FFEEu),
                   "status word " + std::to_string(status_word) + " for " + who);
    // A number read before the parameter that refused the logon is kept all
    // the same.
    for (std::size_t i = 0; i < HOST_PARAMETER_COUNT; ++i) {
        const host_parameter& row = HOST_PARAMETERS[i];
        if (!row.kept)
            continue;
        const std::int32_t kept = row.kept->load();
        const std::int32_t want_kept =
            read[i].set && !read[i].refuses_logon ? read[i].number : defaults.*row.member.number;
        FUZZ_CHECK(kept == want_kept, std::string(row.name) + " kept " + std::to_string(kept) + ", want " +
                                          std::to_string(want_kept));
    }

    const std::vector<std::string> lines = fuzz_log_lines(fuzz_read_file(log_path), ref_stamps(from, to));
    // First the password, for a plain report when a line shows it: no line
    // may, unless the line as it must be shows it too (a login, a fixed text
    // or the deciphered bytes that happen to hold it).
    if (token && token->size() >= 4) {
        for (const std::string& line : lines) {
            if (line.find(*token) == std::string::npos)
                continue;
            bool explained = false;
            for (const std::string& w : want_log)
                explained = explained || w.find(*token) != std::string::npos;
            FUZZ_CHECK(explained, "the password " + fuzz_show(*token) + " is in the log line " + fuzz_show(line));
        }
    }
    fuzz_check_lines(who.c_str(), lines, want_log);
    return 0;
}
