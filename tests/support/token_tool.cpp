// Test tool: the key file and token operations from the command line, so that
// process tests can cross between the two builds.
//   token_tool key   KEYFILE            the 24 key bytes in hex
//   token_tool issue KEYFILE USER TIME  the token text
//   token_tool read  KEYFILE TOKEN      "version=V user=U ctime=T"
#include "keyfile.h"
#include "platform.h"
#include "token.h"

#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    if (command == "key") {
        key_file_report report;
        const auto bytes = read_key_file(argv[2], &report);
        key_file_note_missing(argv[2], report);
        if (!bytes || bytes->size() < 24)
            return 1;
        std::string hex;
        for (std::size_t i = 0; i < 24; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", (*bytes)[i]);
            hex += two;
        }
        plat_text_out(stdout, hex + "\n");
        return 0;
    }
    key_file_report report;
    const auto key = load_shared_key(argv[2], &report);
    key_file_note_missing(argv[2], report);
    if (!key)
        return 1;
    if (command == "issue" && argc == 5) {
        plat_text_out(stdout, IssueToken(&key->schedule, "1.0", argv[3], argv[4]) + "\n");
        return 0;
    }
    if (command == "read" && argc == 4) {
        std::optional<std::vector<std::uint8_t>> data;
        if (DecryptToken(&key->schedule, argv[3], data) != 0)
            return 1;
        const TokenData t = GetToken(data->size(), data->data(), nullptr);
        plat_text_out(stdout, std::string("version=") + t.version + " user=" + t.user +
                                  " ctime=" + std::to_string(t.ctime) + "\n");
        return 0;
    }
    return 2;
}
