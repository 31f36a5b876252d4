// Finding a program's window by its title, as a sender does.
#pragma once

#include <string>

#include "winutil/windows_headers.h"

namespace kvos::winutil {

// The top-level window that bears the title as FindWindowA compares it (in
// the ANSI page, ignoring case). Wine's search meets message-only windows
// too, ours among them; they are no host's window, and Windows never finds
// them.
inline HWND findTopLevelWindow(const std::string& ansiTitle) {
    HWND found = FindWindowA(nullptr, ansiTitle.c_str());
    while (found && GetAncestor(found, GA_PARENT) != GetDesktopWindow())
        found = FindWindowExA(nullptr, found, nullptr, ansiTitle.c_str());
    return found;
}

}  // namespace kvos::winutil
