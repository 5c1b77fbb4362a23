// Windows side of plat_file_protection: the owner and the DACL.
#include "who_may_read.h"
#include "sid_text_win32.h"

#include <windows.h>

#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// "DOMAIN\name" of `sid`, or its text form when it has no account name.
std::string account_name(PSID sid)
{
    char name[256], domain[256];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return sid_text(sid);
    return domain_size > 0 && domain[0] ? std::string(domain) + "\\" + name : std::string(name);
}

// Whether `name` (an account name with or without its domain, or a SID's
// text) names the account `sid`.
bool names(const std::string& name, PSID sid)
{
    if (name == sid_text(sid))
        return true;
    const std::string full = account_name(sid);
    if (name == full)
        return true;
    const std::size_t slash = full.rfind('\\');
    return slash != std::string::npos && name == full.substr(slash + 1);
}

}  // namespace

plat_protection plat_file_protection(const char* path, const std::vector<std::string>& trusted)
{
    plat_protection p{false, {}, {}};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return p;
    p.known = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (owner)
        p.facts.push_back({"owner", account_name(owner) + " (" + sid_text(owner) + ")"});
    if (!dacl) {
        p.facts.push_back({"dacl", "none"});
        p.warnings.push_back("the key file has no DACL: every account may read and change it");
        LocalFree(sd);
        return p;
    }
    p.facts.push_back({"dacl", (control & SE_DACL_PROTECTED) ? "protected" : "inherits from its folder"});
    // Accounts that may read the key by right.
    unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
    size = sizeof admins;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        // Allowed and denied ACEs share one layout.
        ACCESS_ALLOWED_ACE* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &entry->SidStart;
        const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        const bool reads = (entry->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
        char mask[16];
        std::snprintf(mask, sizeof mask, "%08lx", static_cast<unsigned long>(entry->Mask));
        const std::string who = account_name(sid) + " (" + sid_text(sid) + ")";
        p.facts.push_back({"access", std::string(allow ? "allow " : "deny ") + (reads ? "read" : "other") + ": " +
                                         who + ", mask " + mask});
        if (!allow || !reads)
            continue;
        const bool expected = (owner && EqualSid(sid, owner)) || EqualSid(sid, system) || EqualSid(sid, admins) ||
                              std::any_of(trusted.begin(), trusted.end(),
                                          [&](const std::string& name) { return names(name, sid); });
        if (!expected)
            p.warnings.push_back(who + " may read the key file");
    }
    LocalFree(sd);
    return p;
}

bool plat_copy_protection(const char* from, const char* to)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                        ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION);
    std::vector<char> name(to, to + std::strlen(to) + 1);
    const bool ok = SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
                    ERROR_SUCCESS;
    LocalFree(sd);
    return ok;
}

namespace {

// The SID of `name`: an account or group name, with or without its domain,
// or a SID's text form ("S-1-5-...").
bool sid_of(const std::wstring& name, std::vector<unsigned char>& sid)
{
    PSID given = nullptr;
    if (name.compare(0, 4, L"S-1-") == 0 && ConvertStringSidToSidW(name.c_str(), &given)) {
        const unsigned char* bytes = static_cast<const unsigned char*>(given);
        sid.assign(bytes, bytes + GetLengthSid(given));
        LocalFree(given);
        return true;
    }
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0)
        return false;
    sid.assign(sid_size, 0);
    std::vector<wchar_t> domain(domain_size + 1);
    return LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use) != 0;
}

std::wstring widened(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
    out.resize(out.size() - 1);
    return out;
}

// The rights of an ACE's mask, generic ones mapped to the file rights.
ACCESS_MASK file_rights(ACCESS_MASK mask)
{
    if (mask & GENERIC_ALL)
        mask |= FILE_ALL_ACCESS;
    if (mask & GENERIC_READ)
        mask |= FILE_GENERIC_READ;
    return mask;
}

}  // namespace

plat_reader plat_reader_access(const char* path, const std::string& account)
{
    plat_reader r{false, false, {}, std::string()};
    std::vector<unsigned char> user;
    if (!sid_of(widened(account), user)) {
        r.problem = "there is no account " + account + " on this host";
        return r;
    }
    r.known = true;
    // Who the account counts as: itself, its local groups, and the groups
    // every logged-on account belongs to.
    std::vector<std::vector<unsigned char>> sids{user};
    std::string group_names;
    for (WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinAuthenticatedUserSid}) {
        std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
        DWORD size = static_cast<DWORD>(sid.size());
        if (CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
            sids.push_back(sid);
            group_names += (group_names.empty() ? "" : ", ") + account_name(sid.data());
        }
    }
    LOCALGROUP_USERS_INFO_0* groups = nullptr;
    DWORD read = 0, total = 0;
    if (NetUserGetLocalGroups(nullptr, widened(account).c_str(), 0, LG_INCLUDE_INDIRECT,
                              reinterpret_cast<LPBYTE*>(&groups), MAX_PREFERRED_LENGTH, &read, &total) == NERR_Success &&
        groups) {
        for (DWORD i = 0; i < read; ++i) {
            std::vector<unsigned char> sid;
            if (groups[i].lgrui0_name && sid_of(groups[i].lgrui0_name, sid)) {
                sids.push_back(sid);
                group_names += (group_names.empty() ? "" : ", ") + account_name(sid.data());
            }
        }
    }
    if (groups)
        NetApiBufferFree(groups);
    r.facts = {{"reader", account_name(user.data()) + " (" + sid_text(user.data()) + ")"},
               {"reader_groups", group_names}};

    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        r.problem = attributes == INVALID_FILE_ATTRIBUTES ? "the file cannot be looked at"
                                                          : "the file is a folder";
        return r;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
        r.problem = "the file's DACL cannot be read";
        return r;
    }
    if (!dacl) {
        r.can_read = true;  // no DACL: every account has every right
        LocalFree(sd);
        return r;
    }
    ACCESS_MASK granted = 0, denied = 0;
    std::string denier;
    for (DWORD i = 0; i < dacl->AceCount && !(granted & FILE_READ_DATA); ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) ||
            (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE))
            continue;
        ACCESS_ALLOWED_ACE* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &entry->SidStart;
        const bool applies = std::any_of(sids.begin(), sids.end(), [&](std::vector<unsigned char>& s) {
            return EqualSid(sid, s.data()) != 0;
        });
        if (!applies)
            continue;
        const ACCESS_MASK rights = file_rights(entry->Mask);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            if ((rights & FILE_READ_DATA) && !(granted & FILE_READ_DATA) && denier.empty())
                denier = account_name(sid);
            denied |= rights & ~granted;
        } else {
            granted |= rights & ~denied;
        }
    }
    LocalFree(sd);
    if (granted & FILE_READ_DATA) {
        r.can_read = true;
        return r;
    }
    r.problem = !denier.empty() ? "the file's DACL denies " + denier + " reading it"
                                : "the file's DACL grants reading to neither " + account +
                                      " nor any of its groups";
    return r;
}

plat_reader plat_writer_access(const char*, const std::string& account)
{
    // The DACLs of a log and its folder are not judged: say so rather than
    // guess.
    plat_reader r{false, false, {}, std::string()};
    r.problem = "not judged on Windows: whether " + account + " may write a log is its DACL's, which this tool "
                "does not read for writing";
    return r;
}
