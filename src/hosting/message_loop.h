// The thread's message loop, for every window and control on the thread. It
// waits in GetMessageW, which takes the messages sent to the thread's
// windows as it waits and costs the fewest calls to the window server; a
// deadline is seen through a thread timer of its own. Every event of the
// control comes with a posted message or a timer tick, so a program sees
// its state change when a wait returns. WM_QUIT, or stop(), marks the loop
// stopped: pumpUntil and run return then, while pump, dispatchPending and
// dispatchOne still handle messages, so that a program can finish what it
// was doing (a close waiting to be confirmed).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "winutil/windows_headers.h"

namespace kvos::hosting {

using Clock = std::chrono::steady_clock;

class MessageLoop {
public:
    // Handles the messages that are there, without waiting, up to WM_QUIT;
    // with `done`, stops as soon as it holds (asked after each message).
    void dispatchPending(const std::function<bool()>& done = {});
    // Handles one message if one is there; false when none was.
    bool dispatchOne();
    // Waits for a message (until `deadline` at most), then handles it and
    // the others that are there.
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
    // Waits for the next message and handles it; false once the loop stops.
    bool handleNext();
    // Dispatches `msg`; false for WM_QUIT, which stops the loop.
    bool handle(MSG& msg);

    bool stopped_ = false;
};

}  // namespace kvos::hosting
