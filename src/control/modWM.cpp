#include "control/modWM.h"

#include <algorithm>

namespace kvos {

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

bool ModWM::takeOver(Hwnd window) {
    if (const auto held = takenOver_.find(window); held != takenOver_.end()) {
        ++held->second;
        return true;
    }
    if (!platform.hookWindow(window, *this)) return false;
    takenOver_.emplace(window, 1);
    return true;
}

void ModWM::giveBack(Hwnd window) {
    const auto held = takenOver_.find(window);
    if (held == takenOver_.end()) return;
    if (--held->second > 0) return;
    takenOver_.erase(held);
    platform.unhookWindow(window, *this);
}

}  // namespace kvos
