#include "control/modWM.h"

#include <algorithm>

#include "control/uctrlKVOS.h"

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

void ModWM::heartBeatPass() {
    const auto control = activeControl();
    if (control) connections.HeartBeat(control->connectionContext());
}

}  // namespace kvos
