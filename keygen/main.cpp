// tarvolin_keygen <key_filename>: writes a new shared key file.
#include "keygen.h"
#include "platform.h"

#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        plat_text_out(stdout, std::string("\nUsage: ") + (argc > 0 && argv[0] ? argv[0] : "") + " <key_filename>\n\n");
        return 0;
    }
    return generate_key_file(argv[1]);
}
