// The peer's window: it carries the control's messages and takes what the
// input reader and the console's control handler post.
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
    interruptWindow = hwnd();
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

void Peer::releaseInterrupts() {
    if (interruptWindow && interruptWindow == hwnd()) {
        SetConsoleCtrlHandler(&onConsoleControl, FALSE);
        interruptWindow = nullptr;
    }
}

bool Peer::onWindowMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    result = 0;
    switch (message) {
        case WM_INPUT_LINE: {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            lines_.push_back(std::move(*line));
            return true;
        }
        case WM_INPUT_END:
            inputEnded_ = true;
            return true;
        case WM_INTERRUPT:
        case WM_DESTROY:
            // Whoever closed the window ended the program.
            loop_.stop();
            return true;
        default: return false;
    }
}

}  // namespace kvos::cli
