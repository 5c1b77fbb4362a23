// tarvolin_admin COMMAND ...: see admin.h and --help.
#include "admin.h"
#include "platform.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i] ? argv[i] : "");
    // The platform's own line ends, for this tool's words and the key
    // reader's alike: LF here, CR LF on Windows.
    plat_console_native_line_ends();
    std::string out, err;
    const int status = admin_run(args, out, err);
    const bool written = plat_text_out(stdout, out);
    plat_text_out(stderr, err);
    return written || out.empty() ? status : 1;
}
