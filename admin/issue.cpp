#include "command.h"

#include "cgi_handler.h"
#include "key_info.h"
#include "platform.h"
#include "report.h"
#include "sign_key.h"
#include "text_values.h"
#include "token.h"
#include "wipe.h"

#include <cstdint>
#include <optional>

namespace {

// What issue answers with the report `r`: the report itself, or for
// --token-only the token alone and a line end. A report without a token
// goes to `err` then, so that nothing is passed on down a pipe.
void answer(const report& r, const options& o, std::string& out, std::string& err)
{
    if (!o.token_only) {
        out += render(r, o.json);
        return;
    }
    for (const fact& f : r.facts)
        if (f.key == "token") {
            out += f.value + "\n";
            return;
        }
    err += render_text(r);
}

}  // namespace

int issue_command(const options& o, std::string& out, std::string& err, admin_flush)
{
    if (o.positional.size() != 1) {
        usage_error(err, "issue takes one USER");
        return 2;
    }
    if (o.token_only && o.json) {
        usage_error(err, "--token-only and --json: give one");
        return 2;
    }
    std::int32_t now = 0;
    if (!option_time(o, &now, err))
        return 2;
    const std::optional<token_format> format = o.version ? token_format_named(*o.version) : TOKEN_FORMAT_1_0;
    if (!format) {
        usage_error(err, "--version needs " + token_version_list("or"));
        return 2;
    }
    if (o.audience && token_facts(*format).fields != TOKEN_FIELDS_BOUND) {
        usage_error(err, "--audience is for --version 3.1, whose tokens name one");
        return 2;
    }
    switch (*format) {
    case TOKEN_FORMAT_3_0:
    case TOKEN_FORMAT_3_1: {
        report r;
        const bool issued = issue_signed(o.key ? *o.key : default_sign_key_path(), *format, o.positional[0], now,
                                         o.audience.value_or(std::string()), r);
        answer(r, o, out, err);
        return issued ? 0 : 1;
    }
    case TOKEN_FORMAT_1_0:
    case TOKEN_FORMAT_2_0:
        break;
    }
    const std::string key_path = o.key ? *o.key : plat_module_key_path();
    report r;
    std::optional<shared_key> key = key_facts(key_path, r, false);
    const auto wipe_key = wipe_at_exit(key);
    int status = 1;
    if (key) {
        const cgi_token token =
            cgi_issue_token(*format, cgi_issuer_keys{&*key, nullptr}, o.positional[0], now, std::string());
        r.add("version", "version", token_facts(*format).version);
        r.add("user", "user", o.positional[0]);
        r.add_number("issued", "issued", now);
        r.add_time("issued_utc", "issued (UTC)", now);
        if (token.status == CGI_TOKEN_ISSUED) {
            r.add("token", "token", token.text);
            status = 0;
        } else {
            r.add("problem", "no token", issue_problem(token));
        }
    }
    answer(r, o, out, err);
    return status;
}
