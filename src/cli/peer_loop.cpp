// The peer's message loop: wait for messages, bounded by a deadline, then
// handle those that are there.
#include "cli/peer.h"

namespace kvos::cli {

void Peer::pump(std::optional<Clock::time_point> deadline) {
    if (lines_.empty()) waitForMessages(deadline);
    dispatchMessages();
}

void Peer::pumpUntil(Clock::time_point deadline) {
    while (!stopped_ && Clock::now() < deadline) {
        waitForMessages(deadline);
        dispatchMessages();
    }
}

void Peer::waitForMessages(std::optional<Clock::time_point> deadline) {
    DWORD wait = INFINITE;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void Peer::dispatchMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            stopped_ = true;
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace kvos::cli
