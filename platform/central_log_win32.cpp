// The central log on Windows: the Application event log, source "tarvolin".
// advapi32 is loaded here, at the first line and only from the system
// folder, so that the programs' import tables name KERNEL32 and msvcrt alone
// and a program that never writes a line never loads it.
#include "central_log.h"

#include <windows.h>

namespace {

typedef HANDLE(WINAPI* register_source_fn)(LPCWSTR server, LPCWSTR source);
typedef BOOL(WINAPI* report_event_fn)(HANDLE log, WORD type, WORD category, DWORD event, PSID user, WORD strings,
                                      DWORD data_size, LPCWSTR* texts, LPVOID data);
typedef BOOL(WINAPI* deregister_source_fn)(HANDLE log);

// A function of `library` as the type `T` (through a plain function
// pointer, which every function pointer type converts to and from).
template <typename T>
T function_of(HMODULE library, const char* name)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

}  // namespace

std::string plat_host_name()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return std::string();
    return std::string(name, size);
}

void plat_central_log(central_severity severity, const std::string& line)
{
    HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!advapi)
        return;
    const auto register_source = function_of<register_source_fn>(advapi, "RegisterEventSourceW");
    const auto report_event = function_of<report_event_fn>(advapi, "ReportEventW");
    const auto deregister_source = function_of<deregister_source_fn>(advapi, "DeregisterEventSource");
    if (register_source && report_event && deregister_source) {
        HANDLE source = register_source(nullptr, L"tarvolin");
        if (source) {
            // The line is ASCII (central_value): each byte is its character.
            const std::wstring wide(line.begin(), line.end());
            LPCWSTR texts[1] = {wide.c_str()};
            report_event(source, severity == CENTRAL_INFO ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE, 0,
                         CENTRAL_EVENT_ID, nullptr, 1, 0, texts, nullptr);
            deregister_source(source);
        }
    }
    FreeLibrary(advapi);
}
