// The timers of one thread: thread timers (SetTimer without a window), whose
// WM_TIMER any message loop of the thread dispatches to one timer procedure.
// Having no window, they give FindWindow nothing to find, not even by the
// empty title: Wine's FindWindow, unlike Windows', sees message-only windows.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "platform/platform.h"
#include "win32/windows_headers.h"

namespace kvos::win32 {

class ThreadTimers : public std::enable_shared_from_this<ThreadTimers> {
public:
    // One per thread, made and destroyed on it.
    static std::shared_ptr<ThreadTimers> create();
    ~ThreadTimers();
    ThreadTimers(const ThreadTimers&) = delete;
    ThreadTimers& operator=(const ThreadTimers&) = delete;

    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, bool enabled,
                                       std::function<void()> onTick);

    // For the timers themselves.
    bool arm(UINT_PTR id, std::chrono::milliseconds interval);
    void disarm(UINT_PTR id);
    void forget(UINT_PTR id);

private:
    // Shared, so that a callback that destroys its own timer keeps running
    // on a live function object.
    using Callback = std::shared_ptr<const std::function<void()>>;
    struct Slot {
        Callback callback;
        UINT_PTR systemId = 0;  // Windows' id while armed, 0 otherwise
    };

    ThreadTimers() = default;
    void fire(UINT_PTR systemId);
    static void CALLBACK timerProc(HWND, UINT, UINT_PTR systemId, DWORD);

    UINT_PTR nextId_ = 1;
    std::map<UINT_PTR, Slot> slots_;
};

}  // namespace kvos::win32
