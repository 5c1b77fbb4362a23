// Windows side of the key file replacement.
#include "key_replace.h"
#include "platform.h"

#include <windows.h>

#include <cstring>

enum commit_result {
    COMMIT_DONE,
    COMMIT_FAILED,        // the bytes did not reach the disk
    COMMIT_MOVE_REFUSED,  // the new file is complete but may not take the name
};

// Temporary files are named "tvk", four hex digits and ".tmp", beside the
// key file.
static const std::size_t TEMP_NAME_LENGTH = 11;

// The deliverables import nothing but KERNEL32 and msvcrt. The security
// functions are ADVAPI32's, which every Windows has: they are looked up when
// a key file is written.
typedef BOOL(WINAPI* open_process_token_fn)(HANDLE, DWORD, PHANDLE);
typedef BOOL(WINAPI* get_token_information_fn)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
typedef BOOL(WINAPI* get_file_security_fn)(LPCSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);

static FARPROC advapi_function(const char* name)
{
    static const HMODULE module = LoadLibraryA("advapi32.dll");
    return module ? GetProcAddress(module, name) : nullptr;
}

template <typename F>
static F advapi(const char* name)
{
    // Through the generic function type, which converts to any other.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(advapi_function(name)));
}

// The SID of the user this process runs as, in its binary form.
static std::string user_sid()
{
    const auto open_token = advapi<open_process_token_fn>("OpenProcessToken");
    const auto token_information = advapi<get_token_information_fn>("GetTokenInformation");
    HANDLE token = nullptr;
    if (!open_token || !token_information || !open_token(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::string();
    union {
        TOKEN_USER user;
        unsigned char bytes[512];
    } info;
    DWORD size = 0;
    const BOOL ok = token_information(token, TokenUser, &info, sizeof info, &size);
    CloseHandle(token);
    if (!ok || size > sizeof info)
        return std::string();
    const unsigned char* sid = static_cast<const unsigned char*>(info.user.User.Sid);
    const unsigned char* end = info.bytes + size;
    if (sid < info.bytes || sid + 8 > end)
        return std::string();
    const std::size_t length = 8 + 4 * static_cast<std::size_t>(sid[1]);
    if (sid + length > end)
        return std::string();
    return std::string(reinterpret_cast<const char*>(sid), length);
}

static void put16(std::string* out, unsigned value)
{
    out->push_back(static_cast<char>(value & 0xff));
    out->push_back(static_cast<char>((value >> 8) & 0xff));
}

static void put32(std::string* out, unsigned long value)
{
    put16(out, static_cast<unsigned>(value & 0xffff));
    put16(out, static_cast<unsigned>((value >> 16) & 0xffff));
}

// A self-relative security descriptor whose protected DACL grants all
// access to `owner`, SYSTEM (S-1-5-18) and Administrators (S-1-5-32-544)
// and to no one else: nothing is inherited from the directory, which under
// Program Files lets every local user read.
static std::string protected_security(const std::string& owner)
{
    static const char SYSTEM[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    static const char ADMINISTRATORS[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
    const std::string sids[3] = {owner, std::string(SYSTEM, sizeof SYSTEM),
                                 std::string(ADMINISTRATORS, sizeof ADMINISTRATORS)};
    std::string aces;
    for (const std::string& sid : sids) {
        aces.push_back(static_cast<char>(ACCESS_ALLOWED_ACE_TYPE));
        aces.push_back(0);  // not inherited, not inheritable
        put16(&aces, static_cast<unsigned>(8 + sid.size()));
        put32(&aces, FILE_ALL_ACCESS);
        aces += sid;
    }
    std::string sd;
    sd.push_back(SECURITY_DESCRIPTOR_REVISION);
    sd.push_back(0);
    put16(&sd, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
    put32(&sd, 0);   // owner: the creator's default
    put32(&sd, 0);   // group: the creator's default
    put32(&sd, 0);   // no SACL
    put32(&sd, 20);  // the DACL follows this header
    sd.push_back(ACL_REVISION);
    sd.push_back(0);
    put16(&sd, static_cast<unsigned>(8 + aces.size()));
    put16(&sd, 3);
    put16(&sd, 0);
    return sd + aces;
}

// The DACL of the file at `path` (with its protected flag) as a
// self-relative security descriptor; empty when it cannot be read.
static std::string file_security(const char* path)
{
    const auto get_security = advapi<get_file_security_fn>("GetFileSecurityA");
    if (!get_security)
        return std::string();
    DWORD needed = 0;
    get_security(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0 || needed > 0x10000)
        return std::string();
    std::string sd(needed, '\0');
    if (!get_security(path, DACL_SECURITY_INFORMATION, &sd[0], needed, &needed) || needed > sd.size())
        return std::string();
    return sd;
}

static std::string directory_of(const std::string& path)
{
    const std::size_t sep = path.find_last_of("\\/:");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

static bool is_temp_name(const char* name)
{
    if (std::strlen(name) != TEMP_NAME_LENGTH || std::strncmp(name, "tvk", 3) != 0 ||
        std::strcmp(name + 7, ".tmp") != 0)
        return false;
    for (int i = 3; i < 7; ++i)
        if (!std::strchr("0123456789abcdef", name[i]) || name[i] == '\0')
            return false;
    return true;
}

// Creates a new temporary file in `dir`, open for writing and deleting, that
// no one else may open for writing or deleting while it is open.
static HANDLE create_temp(const std::string& dir, SECURITY_ATTRIBUTES* security, DWORD flags, std::string* name)
{
    static const char HEX[] = "0123456789abcdef";
    unsigned unique = (GetCurrentProcessId() ^ GetTickCount()) & 0xffff;
    for (int attempt = 0; attempt < 0x10000; ++attempt, unique = (unique + 1) & 0xffff) {
        std::string candidate = dir + "tvk";
        for (int shift = 12; shift >= 0; shift -= 4)
            candidate.push_back(HEX[(unique >> shift) & 15]);
        candidate += ".tmp";
        HANDLE h = CreateFileA(candidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, security, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *name = candidate;
            return h;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// A run stopped between writing its temporary file and moving it into place
// leaves it behind, with a key in it. A run still writing holds its file
// open, which keeps the exclusive open here from succeeding.
static void remove_stale_temps(const std::string& dir)
{
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA((dir + "tvk*.tmp").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !is_temp_name(found.cFileName))
            continue;
        HANDLE h = CreateFileA((dir + found.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    } while (FindNextFileA(listing, &found));
    FindClose(listing);
}

static bool write_all(HANDLE h, const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (!WriteFile(h, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        length -= written;
    }
    return true;
}

// Written over the old bytes and then cut, so the file never holds less
// than a whole key. The file keeps its access control list.
static bool write_in_place(const char* path, const void* data, std::size_t length)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileType(h) == FILE_TYPE_DISK && write_all(h, data, length) && SetEndOfFile(h);
    ok = FlushFileBuffers(h) && ok;
    return CloseHandle(h) && ok;
}

// The new file is made with the security it is to keep (the old file's
// DACL, or the protected one) and moved over the old one in one step: a
// move has no moment at which neither file holds the name, which
// ReplaceFile has when it fails part way (ERROR_UNABLE_TO_MOVE_REPLACEMENT).
static commit_result replace_via_temp(const plat_key_target* target, const void* data, std::size_t length)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, const_cast<char*>(target->security.data()), FALSE};
    std::string temp;
    HANDLE h =
        create_temp(directory_of(target->path), target->security.empty() ? nullptr : &attributes, 0, &temp);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? COMMIT_MOVE_REFUSED : COMMIT_FAILED;
    bool ok = write_all(h, data, length);
    ok = FlushFileBuffers(h) && ok;
    ok = CloseHandle(h) && ok;
    // A reader that holds the old file open blocks the move for a moment.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; ok; ++attempt) {
        if (MoveFileExA(temp.c_str(), target->path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return COMMIT_DONE;
        error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
            attempt == 50)
            break;
        Sleep(20);
    }
    DeleteFileA(temp.c_str());
    return ok && error == ERROR_ACCESS_DENIED ? COMMIT_MOVE_REFUSED : COMMIT_FAILED;
}

bool plat_key_prepare(const char* path, plat_key_target* target)
{
    *target = plat_key_target{PLAT_KEY_CREATE, std::string(), -1, -1, -1, std::string()};
    if (!path || !*path)
        return false;
    const std::string dir = directory_of(path);
    if (dir.size() == std::strlen(path))
        return false;  // no file name
    // Opening for writing changes nothing yet. A directory does not open
    // without FILE_FLAG_BACKUP_SEMANTICS; a device, pipe or console does,
    // and is refused.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool writable = h != INVALID_HANDLE_VALUE;
    // A file whose DACL lets no one write it (a key file that only SYSTEM
    // may change, say) is still replaced when this user may replace that
    // DACL, as its owner and an administrator may: they could give
    // themselves the right to write it anyway. The new file gets the old
    // DACL, so the file's protection never changes.
    if (!writable && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileA(path, READ_CONTROL | WRITE_DAC, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    bool exists = false;
    if (h != INVALID_HANDLE_VALUE) {
        const bool disk = GetFileType(h) == FILE_TYPE_DISK;
        CloseHandle(h);
        if (!disk)
            return false;
        exists = true;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (exists) {
        target->security = file_security(path);
    } else {
        const std::string owner = user_sid();
        if (owner.empty())
            return false;
        target->security = protected_security(owner);
    }
    remove_stale_temps(dir);
    std::string probe;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, const_cast<char*>(target->security.data()), FALSE};
    h = create_temp(dir, target->security.empty() ? nullptr : &attributes, FILE_FLAG_DELETE_ON_CLOSE, &probe);
    const bool accepts = h != INVALID_HANDLE_VALUE;
    if (accepts)
        CloseHandle(h);
    // An old file whose DACL cannot be read is written in place, which keeps
    // its DACL as it is; one that may not be written is only replaced.
    if (accepts && (!exists || !target->security.empty()))
        target->plan = exists ? PLAT_KEY_REPLACE : PLAT_KEY_CREATE;
    else if (exists && writable)
        target->plan = PLAT_KEY_IN_PLACE;
    else
        return false;
    target->path = path;
    return true;
}

bool plat_key_commit(plat_key_target* target, const void* data, std::size_t length)
{
    if (target->path.empty())
        return false;
    if (target->plan != PLAT_KEY_IN_PLACE) {
        const commit_result result = replace_via_temp(target, data, length);
        if (result == COMMIT_DONE)
            return true;
        // The key is complete; a directory that refuses the move still lets
        // the file itself be written.
        if (result != COMMIT_MOVE_REFUSED || target->plan != PLAT_KEY_REPLACE)
            return false;
    }
    return write_in_place(target->path.c_str(), data, length);
}

void plat_key_release(plat_key_target* target)
{
    target->path.clear();
    target->security.clear();
}
