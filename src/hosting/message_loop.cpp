/*
 * Waits for and dispatches the thread's messages, with deadlines kept by a timer whose messages
 * end the wait in GetMessageW. Both the waiting and the peeking paths lead to handle, and stopped_
 * records that the loop is to end. Nothing here clears that flag again.
 */
#include "hosting/message_loop.h"

#include <algorithm>

namespace kvos::hosting {

namespace {

// A thread timer that wakes GetMessageW every `period` while it lives.
class WakeTimer {
public:
    explicit WakeTimer(Clock::duration period) {
        // Rounds up so that the wake does not come before the period is over: 2.3 ms becomes 3.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(period).count();
        id_ = SetTimer(nullptr, 0, static_cast<UINT>(std::clamp<long long>(ms, 1, USER_TIMER_MAXIMUM)), nullptr);
    }
    ~WakeTimer() {
        if (id_) KillTimer(nullptr, id_);
    }
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

private:
    UINT_PTR id_ = 0;
};

}  // namespace

bool MessageLoop::handle(MSG& msg) {
    if (msg.message == WM_QUIT) {
        stopped_ = true;
        return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return true;
}

bool MessageLoop::handleNext() {
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both stop the loop. The WM_QUIT test in
    // handle serves the callers that peek.
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
        stopped_ = true;
        return false;
    }
    return handle(msg);
}

void MessageLoop::dispatchPending(const std::function<bool()>& done) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Messages behind the one that satisfied `done` stay queued.
        if (!handle(msg) || (done && done())) return;
    }
}

bool MessageLoop::dispatchOne() {
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    // The result is ignored: WM_QUIT also counts as a message taken, and shows in stopped().
    handle(msg);
    return true;
}

void MessageLoop::pump(std::optional<Clock::time_point> deadline) {
    const auto now = Clock::now();
    if (!deadline || *deadline > now) {
        std::optional<WakeTimer> timer;
        if (deadline) timer.emplace(*deadline - now);
        if (!handleNext()) return;
    }
    dispatchPending();
}

bool MessageLoop::pumpUntil(const std::function<bool()>& done, Clock::time_point deadline, Clock::duration poll) {
    bool reached = done();
    auto now = Clock::now();
    if (reached || stopped_ || now >= deadline) return reached;
    // The timer repeats, so one is enough for the whole wait. With a poll of 50 ms and a deadline
    // in 120 ms, it wakes near 50, 100 and 150, and the last wake finds the deadline passed.
    const WakeTimer timer(std::min(poll, deadline - now));
    while (!reached && !stopped_ && Clock::now() < deadline) {
        if (!handleNext()) break;
        reached = done();
    }
    return reached;
}

void MessageLoop::pumpUntil(Clock::time_point deadline) {
    pumpUntil([] { return false; }, deadline);
}

void MessageLoop::run() {
    while (!stopped_ && handleNext()) {
    }
}

}  // namespace kvos::hosting
