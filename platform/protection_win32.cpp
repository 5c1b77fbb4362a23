// Windows side of plat_file_protection: the owner and the DACL.
#include "protection.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string sid_text(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string out(text);
    LocalFree(text);
    return out;
}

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
