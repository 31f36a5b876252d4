/*
 * Runs timer ticks and posted callbacks on the thread that owns a message-only window. A timer is
 * a callback filed under an id, which SetTimer gets too; the resulting WM_TIMER brings the id back
 * to the window procedure, which looks the callback up and calls it. Posted callbacks wait in a
 * queue, and each message posted for them takes one from its front. Timer objects refer weakly to
 * the window, so they may outlive it. The maps and queues have no lock: everything here belongs on
 * the window's thread.
 */
#include "win32/timer_window.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace kvos::win32 {

namespace {

constexpr UINT postedMessage = WM_APP + 0x4B;

// Must come straight after the failed call, before another one can change the thread's last error.
std::system_error lastError(const char* what) {
    return {static_cast<int>(GetLastError()), std::system_category(), what};
}

// The module this code lives in: the control's DLL when it is loaded into a
// host, the program itself when linked in statically.
HINSTANCE thisModule() {
    HMODULE module = nullptr;
    // The function's own address identifies the module; no reference is taken, so none has to be
    // released.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

class Win32Timer final : public Timer {
public:
    Win32Timer(std::weak_ptr<TimerWindow> window, UINT_PTR id, std::chrono::milliseconds interval)
        : window_(std::move(window)), id_(id), interval_(interval) {}

    ~Win32Timer() override {
        if (const auto window = window_.lock()) {
            window->disarm(id_);
            window->forget(id_);
        }
    }

    void setEnabled(bool enabled) override {
        if (enabled == enabled_) return;
        const auto window = window_.lock();
        // The system timers went with the window, so the timer can only read as disabled.
        if (!window) {
            enabled_ = false;
            return;
        }
        if (enabled) {
            // A refused SetTimer leaves the timer disabled, and a later setEnabled(true) tries
            // again.
            enabled_ = window->arm(id_, interval_);
        } else {
            window->disarm(id_);
            enabled_ = false;
        }
    }

    bool enabled() const override { return enabled_; }

private:
    std::weak_ptr<TimerWindow> window_;
    UINT_PTR id_;
    std::chrono::milliseconds interval_;
    bool enabled_ = false;
};

}  // namespace

std::shared_ptr<TimerWindow> TimerWindow::create() {
    const HINSTANCE module = thisModule();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &TimerWindow::windowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = timerWindowClass;
    // Another thread registered it first: that class is the same.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw lastError("RegisterClassExW");

    std::shared_ptr<TimerWindow> timers(new TimerWindow());
    timers->window_.reset(CreateWindowExW(0, timerWindowClass, timerWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, module, nullptr));
    if (!timers->window_) throw lastError("CreateWindowExW");
    // Messages sent during CreateWindowExW come before this and find a null pointer, which
    // windowProc allows for.
    SetWindowLongPtrW(timers->hwnd(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(timers.get()));
    return timers;
}

TimerWindow::~TimerWindow() {
    // Cleared before window_ destroys the window, so that messages sent meanwhile do not reach a
    // half-destroyed object.
    if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
}

std::unique_ptr<Timer> TimerWindow::createTimer(std::chrono::milliseconds interval, bool enabled,
                                                std::function<void()> onTick) {
    // Ids start at 1 and are not reused: a WM_TIMER still queued for a destroyed timer finds no
    // callback instead of another timer's.
    const UINT_PTR id = nextId_++;
    callbacks_.emplace(id, std::make_shared<const std::function<void()>>(std::move(onTick)));
    auto timer = std::make_unique<Win32Timer>(weak_from_this(), id, interval);
    timer->setEnabled(enabled);
    return timer;
}

// Arming an id again replaces its timer. An interval of -5 ms is passed as 0, one beyond the range
// of UINT as 4294967294.
bool TimerWindow::arm(UINT_PTR id, std::chrono::milliseconds interval) {
    // SetTimer raises anything below its minimum to the minimum itself.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0,
                                                               std::numeric_limits<UINT>::max() - 1);
    return SetTimer(window_.get(), id, static_cast<UINT>(ms), nullptr) != 0;
}

void TimerWindow::disarm(UINT_PTR id) { KillTimer(window_.get(), id); }

void TimerWindow::forget(UINT_PTR id) { callbacks_.erase(id); }

void TimerWindow::fire(UINT_PTR id) {
    const auto found = callbacks_.find(id);
    if (found == callbacks_.end()) return;
    const Callback callback = found->second;
    if (!*callback) return;
    try {
        (*callback)();
    } catch (...) {
        // Nothing may leave a window procedure; the next tick comes as usual.
    }
}

bool TimerWindow::post(std::function<void()> callback) {
    posted_.push_back(std::move(callback));
    if (PostMessageW(window_.get(), postedMessage, 0, 0)) return true;
    // Nothing ran since the push, so the last entry is the one whose message failed; left there,
    // it would put entries and messages out of step.
    posted_.pop_back();
    return false;
}

void TimerWindow::runPosted() {
    if (posted_.empty()) return;
    // Taken out before the call, since the callback may post more or destroy this object, which is
    // not touched afterwards.
    const std::function<void()> callback = std::move(posted_.front());
    posted_.pop_front();
    try {
        callback();
    } catch (...) {
        // Nothing may leave a window procedure.
    }
}

LRESULT CALLBACK TimerWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER || message == postedMessage) {
        auto* timers = reinterpret_cast<TimerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (timers && message == WM_TIMER) timers->fire(wParam);
        if (timers && message == postedMessage) timers->runPosted();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace kvos::win32
