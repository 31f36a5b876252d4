// The control's five events, written once: their dispids on the source
// interface __uctrlKVOS, names and arguments (the table), one raised event
// as a value, and the sink the core raises them through. The COM layer fires
// by the table; hosts and tests decode and record by it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kvos {

enum EventId : std::int32_t {
    idUnitDataArrival = 1,
    idConnectionRequest = 2,
    idConnected = 3,
    idConnectionClosed = 4,
    idDataArrival = 5,
};

struct EventEntry {
    EventId id;
    std::string_view name;
    // One letter per argument, in order: i for a number, s for a text. The
    // numbers are ConId and then Reason; the text is data.
    std::string_view arguments;
};

inline constexpr EventEntry controlEvents[] = {
    {idUnitDataArrival, "UnitDataArrival", "s"},
    {idConnectionRequest, "ConnectionRequest", "is"},
    {idConnected, "Connected", "is"},
    {idConnectionClosed, "connectionClosed", "iis"},
    {idDataArrival, "DataArrival", "is"},
};

// The entry for a dispid, or null for one the control never fires.
constexpr const EventEntry* findEvent(std::int32_t id) {
    for (const auto& entry : controlEvents)
        if (entry.id == id) return &entry;
    return nullptr;
}

constexpr std::string_view eventName(std::int32_t id) {
    const EventEntry* entry = findEvent(id);
    return entry ? entry->name : std::string_view{};
}

// One raised event. Arguments the event does not carry stay 0.
struct Event {
    EventId id = idUnitDataArrival;
    std::int32_t ConId = 0;
    std::int32_t Reason = 0;
    std::u16string data;

    // The numeric arguments in the table's order.
    std::int32_t number(std::size_t index) const { return index == 0 ? ConId : Reason; }
    void setNumber(std::size_t index, std::int32_t value) { (index == 0 ? ConId : Reason) = value; }

    bool operator==(const Event&) const = default;
};

inline Event unitDataArrival(std::u16string data) { return {idUnitDataArrival, 0, 0, std::move(data)}; }
inline Event connectionRequest(std::int32_t ConId, std::u16string data = {}) {
    return {idConnectionRequest, ConId, 0, std::move(data)};
}
inline Event connected(std::int32_t ConId, std::u16string data = {}) { return {idConnected, ConId, 0, std::move(data)}; }
inline Event connectionClosed(std::int32_t ConId, std::int32_t Reason, std::u16string data = {}) {
    return {idConnectionClosed, ConId, Reason, std::move(data)};
}
inline Event dataArrival(std::int32_t ConId, std::u16string data) { return {idDataArrival, ConId, 0, std::move(data)}; }

// "connectionClosed(4, 3, "text")": the arguments the table names, texts
// quoted, characters beyond ASCII as "?".
inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    const EventEntry* entry = findEvent(event.id);
    if (!entry) return out << "event " << static_cast<std::int32_t>(event.id);
    out << entry->name << "(";
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < entry->arguments.size(); ++i) {
        if (i > 0) out << ", ";
        if (entry->arguments[i] == 'i') {
            out << event.number(numbers++);
        } else {
            out << '"';
            for (char16_t c : event.data) out << (c < 0x80 ? static_cast<char>(c) : '?');
            out << '"';
        }
    }
    return out << ")";
}

// Where the control's events go. Handlers run synchronously inside the tick
// or a host call and may call back into the control; the event is a
// temporary, and what a handler does with it is not seen by the core.
class uctrlKVOSEvents {
public:
    virtual ~uctrlKVOSEvents() = default;
    virtual void raise(const Event& event) = 0;
};

}  // namespace kvos
