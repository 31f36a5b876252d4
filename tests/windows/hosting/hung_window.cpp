// kvos-hung-window: a program of the desktop whose window stops answering.
//
//   kvos-hung-window.exe TITLE SECONDS
//
// Creates a top-level window titled TITLE, prints "ready HWND", then sleeps
// for SECONDS without taking a message, and ends.

#include <cstdio>
#include <cwchar>
#include <string>

#include "winutil/windows_headers.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: kvos-hung-window.exe TITLE SECONDS\n", stderr);
        return 2;
    }
    const unsigned long seconds = std::wcstoul(argv[2], nullptr, 10);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"kvos.HungWindow";
    RegisterClassExW(&windowClass);
    const HWND window = CreateWindowExW(0, windowClass.lpszClassName, argv[1], WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                        CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance, nullptr);
    if (!window) {
        std::fprintf(stderr, "cannot create the window: error %lu\n", GetLastError());
        return 1;
    }
    // What creating the window queued is taken; from here on nothing is.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::printf("ready %p\n", static_cast<void*>(window));
    std::fflush(stdout);
    Sleep(seconds * 1000);
    return 0;
}
