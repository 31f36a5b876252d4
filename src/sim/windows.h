// A simulated window: its title, its own procedure and the hooks chained
// above it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_desktop.h"

namespace kvos::sim::detail {

struct Window {
    struct Hook {
        WindowHook* hook;
        std::uint64_t id;  // unique per installation, so a reinstalled hook is a new entry
    };

    Hwnd handle = 0;
    SimThread* owner = nullptr;
    std::u16string title;
    std::shared_ptr<const HostProc> proc;
    std::vector<Hook> hooks;  // bottom first
    bool hung = false;
    bool live = true;
    bool destroying = false;

    bool holds(std::uint64_t hookId) const {
        return std::any_of(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.id == hookId; });
    }
    std::vector<Hook>::iterator find(const WindowHook& hook) {
        return std::find_if(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.hook == &hook; });
    }
};

}  // namespace kvos::sim::detail
