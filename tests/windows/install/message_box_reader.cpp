// kvos-message-box-reader: waits for a message box with the given title on
// the prefix's desktop, prints its text and answers it with OK, so that a
// program that says something only in a message box (msiexec refusing a
// package with a basic user interface) can be heard in a test.
//   kvos-message-box-reader TITLE SECONDS
// Exits 0 once it has answered one, 1 when none came in time.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "winutil/text.h"
#include "winutil/windows_headers.h"

namespace {

constexpr wchar_t dialogClass[] = L"#32770";
constexpr int messageTextId = 0xFFFF;

std::wstring messageText(HWND box) {
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, messageTextId, text, static_cast<int>(std::size(text)));
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvos-message-box-reader TITLE SECONDS\n");
        return 2;
    }
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10) * 1000);
    while (static_cast<LONG>(deadline - GetTickCount()) > 0) {
        if (HWND box = FindWindowW(dialogClass, argv[1])) {
            std::printf("%s\n", kvos::winutil::toUtf8(messageText(box)).c_str());
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    return 1;
}
