// tarvolin_admin COMMAND ...: see admin.h and --help.
#include "admin.h"
#include "platform.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_failed = false;

// What a command has so far, written out now.
bool write_out(std::string& out)
{
    write_failed = write_failed || !plat_text_out(stdout, out) || std::fflush(stdout) != 0;
    out.clear();
    return !write_failed;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i] ? argv[i] : "");
    // The platform's own line ends, for this tool's words and the key
    // reader's alike: LF here, CR LF on Windows.
    plat_console_native_line_ends();
    std::string out, err;
    const int status = admin_run(args, out, err, write_out);
    write_out(out);
    plat_text_out(stderr, err);
    return write_failed ? 1 : status;
}
