// The fields of the central log's lines.
#include "central_fields.h"

namespace {

bool bare(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '/' || c == '@' || c == '+' || c == '~' || c == ',';
}

}  // namespace

std::string central_value(const std::string& value)
{
    bool plain = !value.empty();
    for (char c : value)
        plain = plain && bare(c);
    if (plain)
        return value;
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : value) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 32 || b >= 127) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void central_field(std::string& line, const char* name, const std::string& value)
{
    line += ' ';
    line += name;
    line += '=';
    line += central_value(value);
}

void central_field(std::string& line, const char* name, std::int64_t value)
{
    central_field(line, name, std::to_string(value));
}
