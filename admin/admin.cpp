#include "admin.h"

#include "command.h"
#include "token.h"

#include <string>

namespace {

#ifndef TARVOLIN_PACKAGE_VERSION
#error "the build gives TARVOLIN_PACKAGE_VERSION, the package version"
#endif

// What --version prints: the package version, and the token formats this
// tool reads (decode, explain) and writes (issue), as the CGI and the
// module do.
std::string version_text()
{
    std::string formats;
    for (const token_format_facts& facts : TOKEN_FORMATS)
        formats += (formats.empty() ? "" : ", ") + token_format_label(facts.format);
    return std::string("tarvolin_admin ") + TARVOLIN_PACKAGE_VERSION + "\n" +
           "token formats read: " + formats + "\n" + "token formats written: " + formats + "\n";
}

int version_command(const options&, std::string& out, std::string&, admin_flush)
{
    out += version_text();
    return 0;
}

// What --help says after the commands.
const char USAGE_END[] =
    "Options take --opt=value as well as --opt value; an unknown option is a\n"
    "usage error. --json answers are described in tarvolin_admin(8).\n"
    "KEY_FILE defaults to the gateway module's built-in key path. A TOKEN\n"
    "may begin with \"-\"; one that looks like an option goes after \"--\".\n"
    "The key check value is the first three bytes of eight zero bytes\n"
    "enciphered under the key: equal values on two hosts mean the same key.\n"
    "The check value of a public key (3.0) is the first three bytes of\n"
    "SHA-256 of its 32 bytes.\n"
    "No command ever prints the key or the signing key.\n"
    "Exit status: 0 success or accepted (explain: the log was read), 1 refused\n"
    "or a failed check (explain: the log cannot be read or holds no logon),\n"
    "2 a usage error. docs/troubleshooting.md says what each log line means.\n"
    "tarvolin_keygen takes no options: \"tarvolin_keygen --version\" writes a key\n"
    "file named --version. Ask tarvolin_admin --version, and name key files\n"
    "with their folder: tarvolin_keygen ./new.key\n";

}  // namespace

// In the order of --help: the commands, then the program's own options.
const admin_command ADMIN_COMMANDS[] = {
    {"key-info",
     "  key-info [KEY_FILE] [--group NAME] [--account NAME]... [--reader ACCOUNT]...\n"
     "           [--json]\n"
     "      Whether the key file loads as the CGI and the gateway module load it\n"
     "      (and if not, why), its key check value, and who may read it.\n"
     "      --group names a group of the key's own (POSIX; \"tarvolin\" always\n"
     "      counts), --account a service account that may read it (Windows).\n"
     "      --reader ACCOUNT says whether that account (the CGI's, the\n"
     "      gateway's) can open the key file, and if not what stops it: on POSIX\n"
     "      its user and groups against the owner, group and mode of the file\n"
     "      and of every folder on the way; on Windows the file's DACL. Exit 1\n"
     "      when it cannot. A KEY_FILE ending in .sign or .pub is a 3.0 signing\n"
     "      or public key file: whether it loads, the check value of its public\n"
     "      key and, for a .pub, its previous public key (.pub.previous). A\n"
     "      process that runs already keeps the groups it started with:\n"
     "      restart it after its account joins a group.\n",
     key_info_command, true, false, true},
    {"check",
     "  check [--gateway] [--reader ACCOUNT]... [--module-log LOG_FILE]...\n"
     "        [--store STORE]... [--json]\n"
     "      Whether this host is set up right, as the CGI and the gateway\n"
     "      module would find it: the settings file, the proxy and junction\n"
     "      lists (read by the CGI's own readers), the key file and the\n"
     "      previous key (by the module's), the 3.0 signing key, public key and\n"
     "      previous public key where there are any, whether each --reader\n"
     "      ACCOUNT may read them, whether the CGI's log folder and each\n"
     "      gateway log (~kx_debuglogfilename) can be written, and whether each\n"
     "      replay store (~kx_auth_token_single_use) is one of the module's\n"
     "      format, or can be made, in a folder where each --reader may make\n"
     "      files. One line a thing checked; exit 1 when anything would refuse\n"
     "      a logon. Run it after every change to a host. --gateway: a gateway\n"
     "      host, no CGI host: the CGI's files are left out, and a signing key\n"
     "      is an error.\n",
     check_command, true, false, true},
    {"decode",
     "  decode TOKEN|- [--key KEY_FILE] [--user NAME] [--max-life MINUTES]\n"
     "               [--previous-life MINUTES] [--min-version 1.0|2.0|3.0|3.1]\n"
     "               [--audience PATH,...] [--at UNIX_TIME] [--json]\n"
     "      Reads a token of any format (1.0 enciphered, 2.0 sealed, 3.0 and\n"
     "      3.1 signed: checked under tarvolin.pub beside KEY_FILE; a 3.1\n"
     "      token's audience and nonce shown) and\n"
     "      gives the gateway module's verdict for the user (default: the one\n"
     "      the token names) and maximum age (default 5 minutes) at that time\n"
     "      (default now), and which key accepted it (a previous key is\n"
     "      honoured from the maximum age before its rotation time until 60\n"
     "      minutes, or --previous-life, after it). --min-version\n"
     "      2.0 (or 3.0, 3.1) judges as a gateway with\n"
     "      ~kx_auth_token_min_version=2.0 (or 3.0, 3.1); --audience as one with\n"
     "      that ~kx_auth_token_audience. No replay store is read or written.\n"
     "      \"-\" reads the token from standard input, which keeps it out of\n"
     "      ps, the shell's history and audit logs: tarvolin_admin decode - <t\n",
     decode_command, true, true, true},
    {"issue",
     "  issue USER [--key KEY_FILE] [--version 1.0|2.0|3.0|3.1] [--audience PATH]\n"
     "             [--at UNIX_TIME] [--token-only|--json]\n"
     "      A token exactly as the CGI issues it (default 1.0; 2.0 is the\n"
     "      sealed format; 3.0 and 3.1 are signed with the signing key file,\n"
     "      --key or tarvolin.sign beside the key file; a 3.1 token for the\n"
     "      junction path --audience, none without, and a new nonce), for\n"
     "      trying a gateway.\n"
     "      --token-only prints the token alone and a line end (a token that\n"
     "      cannot be issued: nothing, and why on the error stream), for a pipe:\n"
     "      tarvolin_admin issue jsmith --token-only | tarvolin_admin decode -\n",
     issue_command, true, true, true},
    {"explain",
     "  explain LOG_FILE|- [--utc-offset +HH:MM|-HH:MM] [--since TIME]\n"
     "                    [--user NAME] [--refused] [--json|--json-lines]\n"
     "      Each logon of a gateway module's log (~kx_debuglogfilename): its\n"
     "      time, login, the user and issue time the token held, the clock\n"
     "      difference, the maximum age, the verdict and its reason code (those\n"
     "      of decode, replayed and store-unusable of a replay store, and\n"
     "      no-token for the CGI's NULL placeholder, not-checked, undetermined)\n"
     "      with the fix. --utc-offset is the gateway's offset\n"
     "      from UTC for the log's time stamps (default: this host's time zone).\n"
     "      \"-\" reads the log from standard input (a rotated log:\n"
     "      zcat tarvolin.log.2.gz | tarvolin_admin explain -); a compressed or\n"
     "      binary file is refused. Each logon is printed when its lines are\n"
     "      complete. --since shows logons from TIME on (seconds since 1970, or\n"
     "      YYYY-MM-DD[THH:MM[:SS]] in the gateway's time, or with Z or +HH:MM),\n"
     "      --user those of that login or token user, --refused those not\n"
     "      accepted. --json-lines: one JSON object a line.\n",
     explain_command, true, false, true},
    {"rotate",
     "  rotate [KEY_FILE] [--json]\n"
     "      Writes a new key into the key file and keeps the old one beside it\n"
     "      (KEY_FILE.previous) with the time of the rotation, so that gateways\n"
     "      honour tokens of the old key for 60 minutes.\n"
     "  rotate --pair [SIGN_FILE] [--json]\n"
     "      The same for the 3.0 key pair: the public key beside SIGN_FILE\n"
     "      (tarvolin.pub) becomes the previous public key (tarvolin.pub.previous,\n"
     "      with the time), and a new pair takes the place of SIGN_FILE and\n"
     "      tarvolin.pub. Copy tarvolin.pub.previous, then tarvolin.pub, to\n"
     "      every gateway host; then tarvolin.pub, then SIGN_FILE, to every CGI\n"
     "      host. Refused while a previous public key is there: the rotation\n"
     "      under way is finished first.\n",
     rotate_command, true, false, true},
    {"sign-key",
     "  sign-key new [SIGN_FILE] [--json]\n"
     "      A new 3.0 key pair from the operating system's random source: the\n"
     "      signing key into SIGN_FILE (default tarvolin.sign beside the\n"
     "      gateway module's key path), for the CGI hosts only, and the public\n"
     "      key into tarvolin.pub beside it, for the gateway hosts; each with\n"
     "      the key file's protection when a key file is beside them. Prints\n"
     "      both check values; refuses to replace a signing key that loads.\n"
     "      SIGN_FILE (here, for rotate --pair and for issue --key) is a\n"
     "      signing key file only when its name ends in .sign.\n",
     sign_key_command, true, false, true},
    {"--version",
     "  --version\n"
     "      The package version and the token formats read and written.\n",
     version_command, false, false, false},
};
const std::size_t ADMIN_COMMAND_COUNT = sizeof ADMIN_COMMANDS / sizeof ADMIN_COMMANDS[0];

const admin_command* find_command(const std::string& name)
{
    for (const admin_command& c : ADMIN_COMMANDS)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string usage_text()
{
    std::string text = "Usage: tarvolin_admin COMMAND [OPTIONS]\n\n";
    bool commands = true;
    for (const admin_command& c : ADMIN_COMMANDS) {
        // A blank line between the commands and the program's own options.
        if (commands && c.name[0] == '-')
            text += "\n";
        commands = commands && c.name[0] != '-';
        text += c.usage;
    }
    return text + "\n" + USAGE_END;
}

int admin_run(const std::vector<std::string>& args, std::string& out, std::string& err, admin_flush flush)
{
    if (args.size() < 2) {
        err += usage_text();
        return 2;
    }
    const std::string& name = args[1];
    if (name == "--help" || name == "-h" || name == "help") {
        out += usage_text();
        return 0;
    }
    const admin_command* command = find_command(name);
    if (!command) {
        usage_error(err, "unknown command " + name);
        return 2;
    }
    options o;
    if (!command->takes_options) {
        if (args.size() > 2) {
            usage_error(err, name + " takes nothing more");
            return 2;
        }
        return command->run(o, out, err, flush);
    }
    for (std::size_t i = 2; i < args.size(); ++i)
        if (args[i] == "--help" || args[i] == "-h") {
            out += usage_text();
            return 0;
        }
    if (!parse_options(*command, args, o, err))
        return 2;
    return command->run(o, out, err, flush);
}
