#include "control/modWM.h"

#include <algorithm>

#include "control/uctrlKVOS.h"

namespace kvos {

ModWM::ModWM(Platform& platform)
    : platform(platform),
      trace(platform, local.localName),
      reception(platform),
      sender(platform, local),
      context{connections, local, sender, trace, *this},
      dispatcher(reception.rxQueue, context, platform, [this] { return activeControl() != nullptr; }) {
    reception.onQueued = [this] { requestPromptDispatch(); };
}

std::shared_ptr<ModWM> ModWM::of(Platform& platform) {
    auto& slot = platform.threadStateSlot();
    if (!slot) slot = std::make_shared<ModWM>(platform);
    return slot;
}

std::shared_ptr<uctrlKVOS> ModWM::activeControl() const {
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it)
        if (auto control = it->lock()) return control;
    return nullptr;
}

void ModWM::controlCreated(const std::shared_ptr<uctrlKVOS>& control) { controls_.push_back(control); }

void ModWM::controlDestroyed(const uctrlKVOS* control) {
    std::erase_if(controls_, [control](const std::weak_ptr<uctrlKVOS>& entry) {
        const auto alive = entry.lock();
        return !alive || alive.get() == control;
    });
}

void ModWM::requestPromptDispatch() {
    if (wakeUpPending_) return;
    // The thread state lives as long as the thread; the weak reference only
    // guards a wake-up that outlives it on a platform that keeps posting.
    wakeUpPending_ = platform.postToThread([weak = weak_from_this()] {
        if (const auto state = weak.lock()) state->promptDispatch();
    });
}

void ModWM::promptDispatch() {
    // Cleared first: items that arrive while these are handled post the next
    // wake-up.
    wakeUpPending_ = false;
    // The items go to the newest control whose timer runs; with every timer
    // disabled they stay queued, as they would for the ticks.
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        auto control = it->lock();
        if (!control || !control->timerEnabled()) continue;
        // Not held here: a host that releases the control from an event
        // ends it at once (its host still holds it while this call starts).
        uctrlKVOS* const running = control.get();
        control.reset();
        running->dispatchPrompt();
        return;
    }
}

void ModWM::raise(const Event& event) {
    if (const auto control = activeControl()) control->raiseEvent(event);
}

void ModWM::heartBeatPass() {
    // Without a live control there is no one to send for.
    if (activeControl()) connections.HeartBeat(context);
}

}  // namespace kvos
