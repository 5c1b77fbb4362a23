// POSIX side of plat_file_protection: the mode bits, the owner and the group.
#include "who_may_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {

// Which of the three classes of `st` the account falls in, and whether that
// class has `bit` (given for the owner: S_IRUSR or S_IXUSR).
bool permits(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups, unsigned bit)
{
    if (uid == 0)
        return true;
    if (st.st_uid == uid)
        return (st.st_mode & bit) != 0;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
        return (st.st_mode & (bit >> 3)) != 0;
    return (st.st_mode & (bit >> 6)) != 0;
}

std::string described(const std::string& path, const struct stat& st)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " (" + user_name(st.st_uid) + ":" + group_name(st.st_gid) + " " + mode + ")";
}

}  // namespace

namespace {

// Who `account` is, in `r.facts`; false (with `r.problem`) when there is
// no such account.
bool account_facts(const std::string& account, plat_reader& r, uid_t* uid, std::string* name,
                   std::vector<gid_t>* groups)
{
    const passwd* pw = ::getpwnam(account.c_str());
    if (!pw) {
        r.problem = "there is no account " + account + " on this host";
        return false;
    }
    r.known = true;
    *uid = pw->pw_uid;
    *name = pw->pw_name;
    groups->assign(16, 0);
    int count = static_cast<int>(groups->size());
    while (::getgrouplist(name->c_str(), pw->pw_gid, groups->data(), &count) < 0 &&
           static_cast<std::size_t>(count) > groups->size())
        groups->resize(static_cast<std::size_t>(count));
    groups->resize(static_cast<std::size_t>(count));
    std::string group_names;
    for (gid_t g : *groups)
        group_names += (group_names.empty() ? "" : ", ") + group_name(g);
    r.facts = {{"reader", *name + " (uid " + std::to_string(*uid) + ")"}, {"reader_groups", group_names}};
    return true;
}

// `path` from "/"; false (with `r.problem`) when the current folder
// cannot be named.
bool absolute(const char* path, std::string* full, plat_reader& r)
{
    *full = path;
    if (full->empty() || (*full)[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            r.problem = "the current folder cannot be named, so neither can the file's folders";
            return false;
        }
        *full = std::string(cwd) + "/" + *full;
    }
    return true;
}

// Whether every folder on the way to `full`, from "/" down, lets the
// account search it; false with `r.problem` when one does not.
bool folders_searchable(const std::string& full, uid_t uid, const std::vector<gid_t>& groups,
                        const std::string& name, plat_reader& r)
{
    for (std::size_t slash = 0; slash != std::string::npos; slash = full.find('/', slash + 1)) {
        const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) {
            r.problem = "the folder " + folder + " cannot be looked at (" + std::strerror(errno) + ")";
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            r.problem = folder + " is not a folder";
            return false;
        }
        if (!permits(st, uid, groups, S_IXUSR)) {
            r.problem = "the folder " + described(folder, st) + " does not let " + name + " search it";
            return false;
        }
    }
    return true;
}

}  // namespace

plat_reader plat_reader_access(const char* path, const std::string& account)
{
    plat_reader r{false, false, {}, std::string()};
    uid_t uid = 0;
    std::string name, full;
    std::vector<gid_t> groups;
    if (!account_facts(account, r, &uid, &name, &groups) || !absolute(path, &full, r) ||
        !folders_searchable(full, uid, groups, name, r))
        return r;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
        r.problem = "the file cannot be looked at (" + std::string(std::strerror(errno)) + ")";
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.problem = "the file is not a regular file";
        return r;
    }
    if (!permits(st, uid, groups, S_IRUSR)) {
        r.problem = "the file " + described(full, st) + " does not let " + name + " read it";
        return r;
    }
    r.can_read = true;
    return r;
}

plat_reader plat_writer_access(const char* path, const std::string& account)
{
    plat_reader r{false, false, {}, std::string()};
    uid_t uid = 0;
    std::string name, full;
    std::vector<gid_t> groups;
    if (!account_facts(account, r, &uid, &name, &groups) || !absolute(path, &full, r))
        return r;
    const std::size_t slash = full.rfind('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) {
        if (!folders_searchable(full, uid, groups, name, r))
            return r;
        if (!S_ISREG(st.st_mode)) {
            r.problem = "the file is not a regular file";
            return r;
        }
        if (!permits(st, uid, groups, S_IWUSR)) {
            r.problem = "the file " + described(full, st) + " does not let " + name + " write it";
            return r;
        }
    } else {
        // Absent: the folder must take a new file.
        if (!folders_searchable(folder + "/", uid, groups, name, r))
            return r;
        if (::stat(folder.c_str(), &st) != 0 || !permits(st, uid, groups, S_IWUSR)) {
            r.problem = "the folder " + described(folder, st) + " does not let " + name + " create the file in it";
            return r;
        }
    }
    r.can_read = true;
    return r;
}
