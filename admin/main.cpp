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
    std::string out, err;
    const int status = admin_run(args, out, err);
    // The platform's own line ends: LF here, CR LF on Windows.
    const bool written = plat_console_out(stdout, out);
    plat_console_out(stderr, err);
    return written || out.empty() ? status : 1;
}
