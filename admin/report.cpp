#include "report.h"

#include "diag_log.h"

#include <cstdio>

std::string json_string(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 32 || b >= 127) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string render_text(const report& r)
{
    std::string out;
    for (const fact& f : r.facts)
        out += f.label + ": " + log_value(f.value) + "\n";
    for (const std::string& w : r.warnings)
        out += "warning: " + log_value(w) + "\n";
    return out;
}

std::string render_json(const report& r)
{
    std::string out = "{\"schema\": " + std::to_string(REPORT_JSON_SCHEMA);
    std::vector<std::string> done;
    for (const fact& f : r.facts) {
        bool seen = false;
        for (const std::string& d : done)
            seen = seen || d == f.key;
        if (seen)
            continue;
        done.push_back(f.key);
        std::vector<const fact*> same;
        for (const fact& g : r.facts)
            if (g.key == f.key)
                same.push_back(&g);
        bool list = same.size() > 1;
        for (const std::string& l : r.lists)
            list = list || l == f.key;
        out += ", " + json_string(f.key) + ": ";
        if (list)
            out += "[";
        for (std::size_t i = 0; i < same.size(); ++i)
            out += (i ? ", " : "") + (!same[i]->json.empty() ? same[i]->json
                                      : same[i]->number     ? same[i]->value
                                                            : json_string(same[i]->value));
        if (list)
            out += "]";
    }
    out += ", \"warnings\": [";
    for (std::size_t i = 0; i < r.warnings.size(); ++i)
        out += (i ? ", " : "") + json_string(r.warnings[i]);
    return out + "]}";
}

int exit_status(severity worst)
{
    return worst == CHECK_ERROR ? 1 : 0;
}

std::string count_of(std::size_t count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string render(const report& r, bool json)
{
    return json ? render_json(r) + "\n" : render_text(r);
}
