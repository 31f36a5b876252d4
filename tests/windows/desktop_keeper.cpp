// kvos-desktop-keeper: keeps the test prefix's desktop in use for as long as
// its server runs, so that Wine's desktop process is started once, by the
// prefix's setup, and never by a test program.
//
// Wine starts its desktop process from the first program that needs the
// desktop and closes it a second after the last other program leaves it. The
// desktop process inherits the Unix standard error of the program that
// started it, so a test program that happened to start it seems to end only
// when the desktop process does: when every other program of the prefix has
// ended, which under a busy or hung program of the prefix can be minutes.
//
// Prints "kept" once its window is up (or "kept already" when another keeper
// of the prefix holds the desktop), then waits for messages until the server
// is stopped.

#include <cstdio>

#include "winutil/windows_headers.h"

namespace {

constexpr wchar_t keeperName[] = L"kvos.DesktopKeeper";

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // One keeper per server: a second one (the setup run again) leaves.
    CreateMutexW(nullptr, TRUE, keeperName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        say("kept already");
        return 0;
    }
    // A window of the process makes it a user of the desktop. Message-only,
    // titled, so that no test that looks windows up by title finds it.
    const HWND window = CreateWindowExW(0, L"STATIC", keeperName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    if (!window) {
        std::printf("cannot create the keeper's window: error %lu\n", GetLastError());
        return 1;
    }
    say("kept");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
