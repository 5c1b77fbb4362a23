// Who may read a file: what tarvolin_admin reports of the key file. Its
// POSIX and Windows halves are who_may_read_posix.cpp and
// who_may_read_win32.cpp; only the administration tool needs it (on Windows
// it reads security descriptors, which the deliverables never do).
#ifndef TARVOLIN_WHO_MAY_READ_H
#define TARVOLIN_WHO_MAY_READ_H

#include <string>
#include <utility>
#include <vector>

struct plat_protection {
    bool known;  // the protection could be read
    // What it is, one fact a pair: ("mode", "0640"), ("owner", "root"),
    // ("group", "tarvolin") on POSIX; ("owner", ...), ("dacl", "protected"),
    // ("access", "allow read: SYSTEM (S-1-5-18)") on Windows.
    std::vector<std::pair<std::string, std::string>> facts;
    // Who else may read the key, in words; empty when only those who should.
    std::vector<std::string> warnings;
};

// The protection of the file at `path`. `trusted` names who may read it
// besides its owner and the administrators: on POSIX the name of a group
// dedicated to the key (the group "tarvolin" always counts as one); on
// Windows accounts such as the web server's or the gateway's service account.
//   POSIX:   a warning when others may read the file, or its group may and
//            the group is not a dedicated one.
//   Windows: a warning when the file has no DACL (everyone has every right),
//            or when an ACE lets any account but the owner, SYSTEM,
//            Administrators or a trusted account read it.
plat_protection plat_file_protection(const char* path, const std::vector<std::string>& trusted);

// Whether the account `account` may open the file at `path` for reading,
// judged from the protection alone (not by opening it as that account).
//   POSIX:   the account's user and groups, supplementary ones included,
//            against the owner, group and mode of every folder on the way
//            (search permission) and of the file (read permission). The
//            superuser may read any file. Access control lists beyond the
//            mode bits are not read.
//   Windows: the DACL of the file, its ACEs in order, for the account's SID,
//            its local groups (indirect ones included) and Everyone and
//            Authenticated Users; a denying ACE before a granting one wins.
//            Groups that an account joins only when it runs (IIS_IUSRS for
//            IIS's application pool identities) are not seen: grant the
//            account itself. Folders on the way are not judged: every
//            account holds the right to pass through folders by default.
struct plat_reader {
    bool known;     // the account exists
    bool can_read;  // ... and may read the file
    std::vector<std::pair<std::string, std::string>> facts;  // who the account is, as the system has it
    std::string problem;  // when it may not: what stops it, in words
};
plat_reader plat_reader_access(const char* path, const std::string& account);

// Whether `account` may append to the file at `path` (a log), or create it
// when it is absent, judged the same way: on POSIX every folder on the way
// searchable, and write permission on the file, or on its folder when the
// file is absent (`can_read` then says it may write). On Windows it is not
// judged: `known` is false and `problem` says so.
plat_reader plat_writer_access(const char* path, const std::string& account);

// Gives the file `to` the protection of the file `from`: on POSIX its
// permission bits, and its owner and group where allowed; on Windows its
// DACL. Returns false when that could not be done.
bool plat_copy_protection(const char* from, const char* to);

#endif
