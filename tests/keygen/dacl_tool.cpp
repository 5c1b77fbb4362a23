// Test tool (Windows): reads and sets a file's DACL through the system's own
// security functions, so that the process tests can check the key file's.
//   dacl_tool user                 the SID of the user this runs as
//   dacl_tool show FILE            "protected" or "inherits", then one line
//                                  per ACE: type, flags and mask in hex, SID
//   dacl_tool set FILE SDDL        gives FILE the DACL of the SDDL text
#include "sid_text_win32.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static int show(const char* path)
{
    DWORD needed = 0;
    GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0)
        return 1;
    std::vector<unsigned char> sd(needed);
    if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
        return 1;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorControl(sd.data(), &control, &revision) ||
        !GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted))
        return 1;
    if (!present || !dacl) {
        std::printf("no dacl\n");
        return 0;
    }
    std::printf("%s\n", (control & SE_DACL_PROTECTED) ? "protected" : "inherits");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return 1;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
            std::printf("%02x %02x\n", header->AceType, header->AceFlags);
            continue;
        }
        // Allowed and denied ACEs share one layout.
        ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        std::printf("%02x %02x %08lx %s\n", header->AceType, header->AceFlags,
                    static_cast<unsigned long>(allowed->Mask), sid_text(&allowed->SidStart).c_str());
    }
    return 0;
}

static int set(const char* path, const char* sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return 1;
    const BOOL ok = SetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "user") == 0) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return 1;
        unsigned char buffer[512];
        DWORD size = 0;
        const BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
        CloseHandle(token);
        if (!ok)
            return 1;
        std::printf("%s\n", sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return show(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "set") == 0)
        return set(argv[2], argv[3]);
    return 2;
}
