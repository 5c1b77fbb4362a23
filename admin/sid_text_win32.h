// The text form of a Windows security identifier ("S-1-5-21-..."), as the
// key file protection check reports an account without a name, and as the
// test tool that shows a file's DACL prints each entry's account.
#ifndef TARVOLIN_SID_TEXT_WIN32_H
#define TARVOLIN_SID_TEXT_WIN32_H

#include <windows.h>

#include <sddl.h>

#include <string>

// "?" when the system cannot write it.
inline std::string sid_text(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string out(text);
    LocalFree(text);
    return out;
}

#endif
