// A small world for scenario tests: hosts on a simulated desktop, each a
// simulated thread with a titled top-level window and a control whose events
// are recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "connection/clsConnections.h"
#include "control/modWM.h"
#include "control/uctrlKVOS.h"
#include "sim/sim_desktop.h"

namespace kvos::testing {

// One raised event, with its arguments as the host saw them.
struct Event {
    enum Kind { UnitDataArrival, ConnectionRequest, Connected, connectionClosed, DataArrival };
    Kind kind;
    std::int32_t ConId = 0;
    std::int32_t Reason = 0;
    std::u16string data;

    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    static const char* const names[] = {"UnitDataArrival", "ConnectionRequest", "Connected", "connectionClosed",
                                        "DataArrival"};
    out << names[event.kind] << "(ConId " << event.ConId << ", Reason " << event.Reason << ", data \"";
    for (char16_t c : event.data) out << (c < 0x80 ? static_cast<char>(c) : '?');
    return out << "\")";
}

inline Event unitData(std::u16string data) { return {Event::UnitDataArrival, 0, 0, std::move(data)}; }
inline Event connectionRequest(std::int32_t id, std::u16string data = {}) {
    return {Event::ConnectionRequest, id, 0, std::move(data)};
}
inline Event connected(std::int32_t id, std::u16string data = {}) { return {Event::Connected, id, 0, std::move(data)}; }
inline Event closed(std::int32_t id, std::int32_t reason, std::u16string data = {}) {
    return {Event::connectionClosed, id, reason, std::move(data)};
}
inline Event dataArrival(std::int32_t id, std::u16string data) {
    return {Event::DataArrival, id, 0, std::move(data)};
}

// Records every event; `onEvent`, when set, runs after recording (host code
// that calls back into the control).
class RecordingSink : public uctrlKVOSEvents {
public:
    std::vector<Event> events;
    std::function<void(const Event&)> onEvent;

    // The events recorded since the last call.
    std::vector<Event> take() { return std::exchange(events, {}); }

    void UnitDataArrival(const std::u16string& data) override { record(unitData(data)); }
    void ConnectionRequest(std::int32_t ConId, const std::u16string& data) override {
        record(connectionRequest(ConId, data));
    }
    void Connected(std::int32_t ConId, const std::u16string& data) override { record(connected(ConId, data)); }
    void connectionClosed(std::int32_t ConId, std::int32_t Reason, const std::u16string& data) override {
        record(closed(ConId, Reason, data));
    }
    void DataArrival(std::int32_t ConId, const std::u16string& data) override { record(dataArrival(ConId, data)); }

private:
    void record(Event event) {
        events.push_back(event);
        if (onEvent) onEvent(event);
    }
};

// A program on the desktop: its own thread, a top-level window titled
// `name`, and one control (not yet initialised unless asked).
struct Host {
    Host(sim::SimDesktop& desktop, std::u16string title, bool initialise = true)
        : name(std::move(title)),
          thread(desktop.createThread(std::string(name.begin(), name.end()))),
          hwnd(thread.createWindow(name)),
          control(uctrlKVOS::create(thread, &sink)) {
        if (initialise) control->init(name, hwnd);
    }

    // One timer tick of every control on this host's thread.
    void tick(int ticks = 1) { thread.fireTimers(ticks); }
    ModWM& state() { return control->state(); }
    clsConnections& connections() { return state().connections; }
    clsConnection& record(std::int32_t id) { return *connections().Item(id); }

    std::u16string name;
    sim::SimThread& thread;
    Hwnd hwnd;
    RecordingSink sink;
    std::shared_ptr<uctrlKVOS> control;
};

}  // namespace kvos::testing
