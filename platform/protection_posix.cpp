// POSIX side of plat_file_protection: the mode bits, the owner and the group.
#include "protection.h"

#include <algorithm>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string user_name(uid_t uid)
{
    const passwd* p = ::getpwuid(uid);
    return p ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const group* g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

}  // namespace

plat_protection plat_file_protection(const char* path, const std::vector<std::string>& trusted)
{
    plat_protection p{false, {}, {}};
    struct stat st;
    if (::stat(path, &st) != 0)
        return p;
    p.known = true;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string owner = user_name(st.st_uid), group = group_name(st.st_gid);
    p.facts = {{"mode", mode}, {"owner", owner}, {"group", group}};
    if (st.st_mode & S_IROTH)
        p.warnings.push_back("every user of this host may read the key file (mode " + std::string(mode) + ")");
    const bool dedicated =
        group == "tarvolin" || std::find(trusted.begin(), trusted.end(), group) != trusted.end();
    if ((st.st_mode & S_IRGRP) && !dedicated)
        p.warnings.push_back("the group " + group + " may read the key file, and it is not a group of the key's own");
    return p;
}

bool plat_copy_protection(const char* from, const char* to)
{
    struct stat st;
    if (::stat(from, &st) != 0)
        return false;
    // Owner and group first: a change of owner may clear the mode's set-id bits.
    const bool owned = ::chown(to, st.st_uid, st.st_gid) == 0 || ::chown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
    return ::chmod(to, st.st_mode & 07777) == 0 && owned;
}
