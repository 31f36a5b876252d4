// The manual timers of a simulated thread: slots in creation order, which
// the thread's fireTimers walks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sim/sim_desktop.h"

namespace kvos::sim::detail {

struct TimerSlot {
    bool enabled = false;
    bool live = true;
    std::function<void()> onTick;
};

struct TimerList {
    std::vector<std::shared_ptr<TimerSlot>> slots;  // creation order
};

}  // namespace kvos::sim::detail
