#include "hosting/message_loop.h"

namespace kvos::hosting {

void MessageLoop::wait(std::optional<Clock::time_point> deadline) {
    DWORD timeout = INFINITE;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    // Input already seen but not yet taken counts too.
    MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

bool MessageLoop::handle(MSG& msg) {
    if (msg.message == WM_QUIT) {
        stopped_ = true;
        return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return true;
}

void MessageLoop::dispatchPending(const std::function<bool()>& done) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!handle(msg) || (done && done())) return;
    }
}

bool MessageLoop::dispatchOne() {
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    handle(msg);
    return true;
}

void MessageLoop::pump(std::optional<Clock::time_point> deadline) {
    wait(deadline);
    dispatchPending();
}

bool MessageLoop::pumpUntil(const std::function<bool()>& done, Clock::time_point deadline,
                            Clock::duration poll) {
    bool reached = done();
    for (auto now = Clock::now(); !reached && !stopped_ && now < deadline; now = Clock::now()) {
        wait(deadline - now > poll ? now + poll : deadline);
        dispatchPending(done);
        reached = done();
    }
    return reached;
}

void MessageLoop::pumpUntil(Clock::time_point deadline) {
    while (!stopped_ && Clock::now() < deadline) pump(deadline);
}

void MessageLoop::run() {
    while (!stopped_) pump();
}

}  // namespace kvos::hosting
