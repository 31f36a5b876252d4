// A small world for scenario tests: hosts on a simulated desktop, each a
// simulated thread with a titled top-level window and a control whose events
// are recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/clsConnections.h"
#include "control/modWM.h"
#include "control/uctrlKVOS.h"
#include "host/events.h"
#include "platform/text.h"
#include "sim/sim_desktop.h"

namespace kvos::testing {

using kvos::Event;

// The helpers that build expected events (unitData, closed, ...).
inline Event unitData(std::u16string data) { return unitDataArrival(std::move(data)); }
inline Event closed(std::int32_t id, std::int32_t reason, std::u16string data = {}) {
    return connectionClosed(id, reason, std::move(data));
}
using kvos::connected;
using kvos::connectionRequest;
using kvos::dataArrival;

// Records every event; `onEvent`, when set, runs after recording (host code
// that calls back into the control).
class RecordingSink : public uctrlKVOSEvents {
public:
    std::vector<Event> events;
    std::function<void(const Event&)> onEvent;

    // The events recorded since the last call.
    std::vector<Event> take() { return std::exchange(events, {}); }

    void raise(const Event& event) override {
        events.push_back(event);
        if (onEvent) onEvent(event);
    }
};

// For floods of unit data: counts the texts without keeping them, and how
// many were not the decimal number of their position (0, 1, 2, ...).
class UnitDataCounter : public uctrlKVOSEvents {
public:
    std::size_t count = 0;
    std::size_t outOfOrder = 0;
    std::size_t otherEvents = 0;

    void raise(const Event& event) override {
        if (event.id != idUnitDataArrival) {
            ++otherEvents;
            return;
        }
        const std::string expected = std::to_string(count++);
        if (event.data != widen(expected)) ++outOfOrder;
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
    // Ticks up to and including this control's next heartbeat pass.
    // (A prompt dispatch may run the pass too, so the count of ticks since
    // the last one does not say when the next comes; the pass itself does.)
    void tickToPass() {
        const auto due = control->nextPassDue();
        for (int ticks = 0; control->nextPassDue() == due && ticks <= 10 * uctrlKVOS::ticksPerHeartBeat; ++ticks)
            tick();
    }
    ModWM& state() { return control->state(); }
    clsConnections& connections() { return state().connections; }
    clsConnection& record(std::int32_t id) { return *connections().Item(id); }

    std::u16string name;
    sim::SimThread& thread;
    Hwnd hwnd;
    RecordingSink sink;
    std::shared_ptr<uctrlKVOS> control;
};

// Opens connection `id` from `opener` to `peer` and completes the handshake,
// one tick on each side; both sinks are emptied. Returns the peer's id for
// the connection, or -1 when any step went otherwise.
inline std::int32_t establish(Host& opener, std::int32_t id, Host& peer) {
    if (opener.control->openConnection(id, peer.name) != 0) return -1;
    peer.tick();
    const auto requests = peer.sink.take();
    if (requests.size() != 1 || requests[0].id != idConnectionRequest) return -1;
    if (peer.control->Accept(requests[0].ConId) != 0) return -1;
    opener.tick();
    if (opener.sink.take() != std::vector<Event>{connected(id)}) return -1;
    return requests[0].ConId;
}

// The text form of a connection message as its sender writes it (without the
// zero byte that ends it on the wire): the sender's three fields first.
inline std::string messageText(std::string_view localName, Hwnd localHwnd, std::int32_t localConId,
                               std::string_view remoteName, Hwnd remoteHwnd, std::int32_t remoteConId,
                               std::string_view data = {}) {
    std::string text(localName);
    text += '|' + std::to_string(localHwnd) + '|' + std::to_string(localConId) + '|';
    text += remoteName;
    text += '|' + std::to_string(remoteHwnd) + '|' + std::to_string(remoteConId) + '|';
    text += data;
    return text;
}

// Delivers `text` plus a zero byte as a WM_COPYDATA of type `type` straight
// to window `to`, as a sender that follows no rules would.
inline Delivery deliverText(sim::SimDesktop& desktop, Hwnd to, std::uint64_t type, std::string text, Hwnd from = 0) {
    text.push_back('\0');
    const CopyDataView view{type, static_cast<std::uint32_t>(text.size()), text.data()};
    return desktop.deliver(to, WM_COPYDATA_MESSAGE, static_cast<std::uint32_t>(from), &view);
}

// The lines of a log file in the desktop's current directory, each without
// its "\r\n"; empty when there is no such file.
inline std::vector<std::string> logLines(const sim::SimDesktop& desktop, const std::u16string& fileName) {
    std::vector<std::string> lines;
    const auto file = desktop.files().find(fileName);
    if (file == desktop.files().end()) return lines;
    const std::string& text = file->second;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A WM_COPYDATA with exactly these bytes, as any sender might make it.
inline Delivery deliverCopyData(sim::SimDesktop& desktop, Hwnd window, std::uint64_t dwData, std::string_view bytes,
                                std::uintptr_t wParam = 0) {
    const CopyDataView view{dwData, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
    return desktop.deliver(window, WM_COPYDATA_MESSAGE, wParam, &view);
}

}  // namespace kvos::testing
