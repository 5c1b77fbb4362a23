// tarvolin_cgi: run by the web server for one request; answers on standard
// output. Command-line arguments are ignored.
#include "cgi_handler.h"
#include "platform.h"

int main()
{
    plat_ignore_broken_pipe();
    plat_ignore_file_size_signal();
    return cgi_run(plat_install_dir(), plat_environment(), stdout);
}
