#include "win32/thread_timers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kvos::win32 {

namespace {

// The timer procedure gets no reference data, only Windows' timer id: it
// finds the thread's timers in a slot of Windows' own thread-local storage.
// Not thread_local: mingw's emulated TLS may be freed at thread exit before
// the platform, and these timers with it, are destroyed.
DWORD timersSlot() {
    static const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) throw std::runtime_error("TlsAlloc failed");
    return slot;
}

ThreadTimers* currentThreadTimers() { return static_cast<ThreadTimers*>(TlsGetValue(timersSlot())); }

class Win32Timer final : public Timer {
public:
    Win32Timer(std::weak_ptr<ThreadTimers> timers, UINT_PTR id, std::chrono::milliseconds interval)
        : timers_(std::move(timers)), id_(id), interval_(interval) {}

    ~Win32Timer() override {
        if (const auto timers = timers_.lock()) {
            timers->disarm(id_);
            timers->forget(id_);
        }
    }

    void setEnabled(bool enabled) override {
        if (enabled == enabled_) return;
        const auto timers = timers_.lock();
        if (!timers) {
            enabled_ = false;
            return;
        }
        if (enabled) {
            enabled_ = timers->arm(id_, interval_);
        } else {
            timers->disarm(id_);
            enabled_ = false;
        }
    }

    bool enabled() const override { return enabled_; }

private:
    std::weak_ptr<ThreadTimers> timers_;
    UINT_PTR id_;
    std::chrono::milliseconds interval_;
    bool enabled_ = false;
};

}  // namespace

std::shared_ptr<ThreadTimers> ThreadTimers::create() {
    if (currentThreadTimers()) throw std::logic_error("this thread has its timers already");
    std::shared_ptr<ThreadTimers> timers(new ThreadTimers());
    TlsSetValue(timersSlot(), timers.get());
    return timers;
}

ThreadTimers::~ThreadTimers() {
    for (const auto& [id, slot] : slots_)
        if (slot.systemId) KillTimer(nullptr, slot.systemId);
    if (currentThreadTimers() == this) TlsSetValue(timersSlot(), nullptr);
}

std::unique_ptr<Timer> ThreadTimers::createTimer(std::chrono::milliseconds interval, bool enabled,
                                                 std::function<void()> onTick) {
    const UINT_PTR id = nextId_++;
    slots_.emplace(id, Slot{std::make_shared<const std::function<void()>>(std::move(onTick))});
    auto timer = std::make_unique<Win32Timer>(weak_from_this(), id, interval);
    timer->setEnabled(enabled);
    return timer;
}

bool ThreadTimers::arm(UINT_PTR id, std::chrono::milliseconds interval) {
    const auto found = slots_.find(id);
    if (found == slots_.end()) return false;
    // SetTimer raises anything below its minimum to the minimum itself.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0,
                                                               std::numeric_limits<UINT>::max() - 1);
    // Without a window Windows picks the id; passing an armed one re-arms it.
    found->second.systemId = SetTimer(nullptr, found->second.systemId, static_cast<UINT>(ms), &timerProc);
    return found->second.systemId != 0;
}

void ThreadTimers::disarm(UINT_PTR id) {
    const auto found = slots_.find(id);
    if (found == slots_.end() || !found->second.systemId) return;
    KillTimer(nullptr, found->second.systemId);
    found->second.systemId = 0;
}

void ThreadTimers::forget(UINT_PTR id) { slots_.erase(id); }

void ThreadTimers::fire(UINT_PTR systemId) {
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [systemId](const auto& slot) { return slot.second.systemId == systemId; });
    if (found == slots_.end()) return;
    const Callback callback = found->second.callback;
    if (!*callback) return;
    try {
        (*callback)();
    } catch (...) {
        // Nothing may leave a timer procedure; the next tick comes as usual.
    }
}

void CALLBACK ThreadTimers::timerProc(HWND, UINT, UINT_PTR systemId, DWORD) {
    if (ThreadTimers* timers = currentThreadTimers()) timers->fire(systemId);
}

}  // namespace kvos::win32
