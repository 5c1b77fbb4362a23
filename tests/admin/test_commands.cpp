// The table of tarvolin_admin's commands (admin/command.h) against what
// names them to a person: --help and the usage errors, which are made from
// it, and the man page's synopsis and docs/admin.md, which are written by
// hand and must name every command of the table and no other.
#include "command.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> table_names()
{
    std::set<std::string> names;
    for (std::size_t i = 0; i < ADMIN_COMMAND_COUNT; ++i)
        names.insert(ADMIN_COMMANDS[i].name);
    return names;
}

// The word after "tarvolin_admin " at the start of each line of `text`
// that begins with `lead` (roff's "\-" read as "-"), from the line that
// is `from` (or the first) up to the line that begins with `to`.
std::set<std::string> named_commands(const std::string& text, const std::string& lead, const std::string& from,
                                     const std::string& to)
{
    std::set<std::string> names;
    std::istringstream in(text);
    std::string line;
    bool inside = from.empty();
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!inside) {
            inside = line == from;
            continue;
        }
        if (!to.empty() && line.compare(0, to.size(), to) == 0)
            break;
        if (line.compare(0, lead.size(), lead) != 0)
            continue;
        std::string word = line.substr(lead.size());
        word = word.substr(0, word.find(' '));
        for (std::size_t at; (at = word.find("\\-")) != std::string::npos;)
            word.erase(at, 1);
        names.insert(word);
    }
    return names;
}

TEST(CommandTable, ManPageSynopsisNamesEveryCommandAndNoOther)
{
    const std::string page = read_file(TARVOLIN_SOURCE_DIR "/packaging/debian/tarvolin_admin.8.in");
    ASSERT_FALSE(page.empty()) << "the man page cannot be read";
    EXPECT_EQ(named_commands(page, ".B tarvolin_admin ", ".SH SYNOPSIS", ".SH "), table_names()) << "the commands of the SYNOPSIS of tarvolin_admin(8)";
}

TEST(CommandTable, AdminDocListsEveryCommandAndNoOther)
{
    const std::string doc = read_file(TARVOLIN_SOURCE_DIR "/docs/admin.md");
    ASSERT_FALSE(doc.empty()) << "docs/admin.md cannot be read";
    EXPECT_EQ(named_commands(doc, "    tarvolin_admin ", "", ""), table_names()) << "the commands listed in docs/admin.md";
}

// The table's words reach a person: --help holds each command's usage, in
// the table's order, and the command's own --help is the same text.
TEST(CommandTable, HelpIsMadeOfTheTable)
{
    std::string out, err;
    ASSERT_EQ(admin_run({"tarvolin_admin", "--help"}, out, err), 0);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ADMIN_COMMAND_COUNT; ++i) {
        const admin_command& c = ADMIN_COMMANDS[i];
        const std::string first = std::string("  ") + c.name;
        EXPECT_EQ(std::string(c.usage).compare(0, first.size(), first), 0) << c.name << ": its usage names it first";
        const std::size_t found = out.find(c.usage, at);
        ASSERT_NE(found, std::string::npos) << c.name << ": --help lacks its usage, or has it out of order";
        at = found + 1;
        // What the usage says of --json is what the command takes.
        EXPECT_EQ(std::string(c.usage).find("--json") != std::string::npos, c.json) << c.name;
        if (c.takes_options) {
            std::string own, own_err;
            EXPECT_EQ(admin_run({"tarvolin_admin", c.name, "--help"}, own, own_err), 0) << c.name;
            EXPECT_EQ(own, out) << c.name;
        }
    }
    // Without a command the same text goes to the error stream.
    std::string none, none_err;
    EXPECT_EQ(admin_run({"tarvolin_admin"}, none, none_err), 2);
    EXPECT_EQ(none_err, out);
}

// The usage errors follow the table: a name not in it is no command, and
// --json is an option exactly of the commands whose row says so.
TEST(CommandTable, UsageErrorsFollowTheTable)
{
    std::string out, err;
    EXPECT_EQ(admin_run({"tarvolin_admin", "hello"}, out, err), 2);
    EXPECT_EQ(err, "tarvolin_admin: unknown command hello\nTry tarvolin_admin --help.\n");
    for (std::size_t i = 0; i < ADMIN_COMMAND_COUNT; ++i) {
        const admin_command& c = ADMIN_COMMANDS[i];
        std::string o, e;
        EXPECT_EQ(admin_run({"tarvolin_admin", c.name, "--json", "--no-such-option"}, o, e), 2) << c.name;
        const std::string refused = !c.takes_options ? std::string(c.name) + " takes nothing more"
                                    : c.json         ? std::string("unknown option --no-such-option for ") + c.name
                                                     : std::string("unknown option --json for ") + c.name;
        EXPECT_EQ(e, "tarvolin_admin: " + refused + "\nTry tarvolin_admin --help.\n") << c.name;
        EXPECT_TRUE(o.empty()) << c.name;
    }
}

}  // namespace
