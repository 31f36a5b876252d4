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
      dispatcher(*this) {
    reception.onQueued = [this] { requestPromptDispatch(); };
    // A sender is let go early only when a wake-up is posted for its item,
    // and not when this thread's last message went to it: then it is in a
    // conversation with us and waits for our next message, not for this
    // answer.
    reception.answerEarly = [this](Hwnd from) { return !sender.lastSentToSinceAsked(from) && !wakeUpPending_; };
}

std::shared_ptr<ModWM> ModWM::of(Platform& platform) {
    auto& slot = platform.threadStateSlot();
    if (!slot) slot = std::make_shared<ModWM>(platform);
    return slot;
}

std::shared_ptr<uctrlKVOS> ModWM::activeControl() const {
    return controls_.empty() ? nullptr : controls_.back()->weak_from_this().lock();
}

void ModWM::controlCreated(uctrlKVOS& control) { controls_.push_back(&control); }

void ModWM::controlDestroyed(const uctrlKVOS* control) { std::erase(controls_, control); }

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
        if (!(*it)->timerEnabled()) continue;
        // Not held here: a host that releases the control from an event
        // ends it at once.
        (*it)->dispatchPrompt();
        return;
    }
}

void ModWM::raise(const Event& event) {
    if (!controls_.empty()) controls_.back()->raiseEvent(event);
}

void ModWM::heartBeatPass() {
    // Without a live control there is no one to send for.
    if (hasActiveControl()) connections.HeartBeat(context);
}

}  // namespace kvos
