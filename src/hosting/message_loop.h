// The thread's message loop, for every window and control on the thread:
// waits bounded by a deadline, so that no timer is needed to see it, and
// handles messages until a condition holds. WM_QUIT, or stop(), marks the
// loop stopped: pumpUntil and run return then, while pump, dispatchPending
// and dispatchOne still handle messages, so that a program can finish what
// it was doing (a close waiting to be confirmed).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "winutil/windows_headers.h"

namespace kvos::hosting {

using Clock = std::chrono::steady_clock;

class MessageLoop {
public:
    // Waits until a message is there or `deadline` passes.
    void wait(std::optional<Clock::time_point> deadline = std::nullopt);
    // Handles the messages that are there, without waiting, up to WM_QUIT;
    // with `done`, stops as soon as it holds (asked after each message).
    void dispatchPending(const std::function<bool()>& done = {});
    // Handles one message if one is there; false when none was.
    bool dispatchOne();
    // Waits (until `deadline` at most), then handles what is there.
    void pump(std::optional<Clock::time_point> deadline = std::nullopt);

    // Keeps the messages flowing until `done` holds, the loop stops or
    // `deadline` passes; whether `done` held. `done` is asked first, after
    // each message, and at least every `poll` for what no message tells.
    bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline,
                   Clock::duration poll = Clock::duration::max());
    // Keeps the messages flowing until `deadline` or until the loop stops.
    void pumpUntil(Clock::time_point deadline);
    void pumpFor(Clock::duration span) { pumpUntil(Clock::now() + span); }
    // Runs until the loop stops.
    void run();

    // WM_QUIT came, or stop() was called.
    bool stopped() const { return stopped_; }
    void stop() { stopped_ = true; }

private:
    // Dispatches `msg`; false for WM_QUIT, which stops the loop.
    bool handle(MSG& msg);

    bool stopped_ = false;
};

}  // namespace kvos::hosting
