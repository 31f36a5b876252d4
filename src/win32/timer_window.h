// The timers and posted callbacks of one thread: SetTimer timers and posted
// messages of a message-only window of the thread, so that no host window is
// needed and a host's message loop sees no WM_TIMER without a window.
// Windows' FindWindow never sees a message-only window; Wine's does, and an
// untitled one is what the empty title finds, so it bears its class name as
// its title.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/platform.h"
#include "winutil/resource.h"

namespace kvos::win32 {

inline constexpr wchar_t timerWindowClass[] = L"kvos.TimerWindow";

class TimerWindow : public std::enable_shared_from_this<TimerWindow> {
public:
    // Creates the window on the calling thread; throws std::system_error
    // when Windows refuses.
    static std::shared_ptr<TimerWindow> create();
    ~TimerWindow();
    TimerWindow(const TimerWindow&) = delete;
    TimerWindow& operator=(const TimerWindow&) = delete;

    HWND hwnd() const { return window_.get(); }
    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, bool enabled,
                                       std::function<void()> onTick);

    // Runs `callback` when the thread's loop takes the message posted for
    // it; false when the message cannot be posted (the queue is full).
    bool post(std::function<void()> callback);

    // For the timers themselves.
    bool arm(UINT_PTR id, std::chrono::milliseconds interval);
    void disarm(UINT_PTR id);
    void forget(UINT_PTR id);

private:
    // Shared, so that a callback that destroys its own timer keeps running
    // on a live function object.
    using Callback = std::shared_ptr<const std::function<void()>>;

    TimerWindow() = default;
    void fire(UINT_PTR id);
    void runPosted();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    winutil::unique_hwnd window_;
    UINT_PTR nextId_ = 1;
    std::map<UINT_PTR, Callback> callbacks_;
    // One entry per message posted and not yet taken, oldest first.
    std::deque<std::function<void()>> posted_;
};

}  // namespace kvos::win32
