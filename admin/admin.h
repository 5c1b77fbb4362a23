// tarvolin_admin: what a key file and a token are, and why a logon was
// refused, answered by the same code that decides for real.
#ifndef TARVOLIN_ADMIN_H
#define TARVOLIN_ADMIN_H

#include <string>
#include <vector>

// Runs one command line (argv[0] the program's name). The report for a
// person, or for --json one JSON object, goes to `out`; usage errors go to
// `err`. Returns the exit status: 0 success or "accepted", 1 "refused" or a
// failed check, 2 a usage error.
// A command whose answer grows with its input (explain) hands what it has
// so far to `flush` (when not null), which writes it out and empties it;
// false when it could not be written, and the command stops.
typedef bool (*admin_flush)(std::string& out);
int admin_run(const std::vector<std::string>& args, std::string& out, std::string& err,
              admin_flush flush = nullptr);

#endif
