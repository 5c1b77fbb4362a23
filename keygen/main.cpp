// tarvolin_keygen <key_filename>: writes a new shared key file.
#include "keygen.h"
#include "platform.h"

#include <string>

int main(int argc, char** argv)
{
    // A reader of standard output that goes away makes the writes fail,
    // which the exit status reports, instead of ending the process.
    plat_ignore_broken_pipe();
    if (argc < 2) {
        const std::string program = argc > 0 && argv[0] ? argv[0] : "";
        return plat_text_out(stdout, "\nUsage: " + program + " <key_filename>\n\n") ? 0 : 1;
    }
    return generate_key_file(argv[1]);
}
