// The peer's window: it carries the control's messages, takes what the
// input reader and the console's control handler post, and is never shown.
#include "cli/peer.h"

#include <memory>

#include "cli/peer_messages.h"

namespace kvos::cli {

namespace {

HWND interruptWindow = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
    if (!interruptWindow) return FALSE;
    PostMessageW(interruptWindow, WM_INTERRUPT, 0, 0);
    return TRUE;
}

}  // namespace

void Peer::catchInterrupts() {
    interruptWindow = window_.get();
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

void Peer::releaseInterrupts() {
    if (interruptWindow && interruptWindow == window_.get()) {
        SetConsoleCtrlHandler(&onConsoleControl, FALSE);
        interruptWindow = nullptr;
    }
}

LRESULT CALLBACK Peer::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* peer = reinterpret_cast<Peer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_INPUT_LINE: {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            if (peer) peer->lines_.push_back(std::move(*line));
            return 0;
        }
        case WM_INPUT_END:
            if (peer) peer->inputEnded_ = true;
            return 0;
        case WM_INTERRUPT:
        case WM_DESTROY:
            // Whoever closed the window ended the program.
            if (peer) peer->stopped_ = true;
            return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool Peer::createWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = windowClass_;
    if (!RegisterClassExW(&windowClass)) return false;
    window_.reset(CreateWindowExW(0, windowClass_, title_.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), this));
    return static_cast<bool>(window_);
}

}  // namespace kvos::cli
