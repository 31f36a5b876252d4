// The control's events on its source interface __uctrlKVOS: dispid, name and
// arguments. The control fires by this table; our hosts and tests decode by
// it.
#pragma once

#include <cstdint>
#include <string_view>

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
    // One letter per argument, in order: i for a number, s for a text.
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

}  // namespace kvos
