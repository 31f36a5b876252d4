#include "sim/timers.h"

namespace kvos::sim {

SimTimer::SimTimer(std::chrono::milliseconds interval, std::shared_ptr<detail::TimerSlot> slot,
                   std::weak_ptr<detail::TimerList> list)
    : interval_(interval), slot_(std::move(slot)), list_(std::move(list)) {}

SimTimer::~SimTimer() {
    slot_->live = false;
    if (auto list = list_.lock()) std::erase(list->slots, slot_);
}

void SimTimer::setEnabled(bool enabled) { slot_->enabled = enabled; }
bool SimTimer::enabled() const { return slot_->enabled; }
std::chrono::milliseconds SimTimer::interval() const { return interval_; }

void SimThread::fireTimers(int ticks) {
    for (int tick = 0; tick < ticks; ++tick) fireRound();
}

void SimThread::fireRound() {
    // A round is one look of the thread's loop, 10 ms after the last:
    // posted messages first, then the timers.
    advanceClock(roundLength);
    pumpMessages();
    // The copy keeps each slot, and so its callback, alive through the
    // round even if the callback destroys its own timer.
    auto round = timers_->slots;
    for (const auto& slot : round) {
        if (slot->live && slot->enabled && slot->onTick) slot->onTick();
    }
}

std::size_t SimThread::timerCount() const { return timers_->slots.size(); }

std::unique_ptr<Timer> SimThread::createTimer(std::chrono::milliseconds interval, bool enabled,
                                              std::function<void()> onTick) {
    auto slot = std::make_shared<detail::TimerSlot>();
    slot->enabled = enabled;
    slot->onTick = std::move(onTick);
    timers_->slots.push_back(slot);
    return std::unique_ptr<Timer>(new SimTimer(interval, std::move(slot), timers_));
}

}  // namespace kvos::sim
