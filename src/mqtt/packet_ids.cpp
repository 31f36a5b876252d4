/*
 * Finds free ids by a circular scan of a bitset.
 */
#include "mqtt/packet_ids.h"

namespace mqtt {

std::optional<std::uint16_t> PacketIdPool::acquire() {
    // With every id taken, the loop below would never end.
    if (count_ == 65535) return std::nullopt;
    std::uint16_t id = last_;
    do {
        id = static_cast<std::uint16_t>(id == 65535 ? 1 : id + 1);
    } while (used_[id]);
    used_[id] = true;
    last_ = id;
    ++count_;
    return id;
}

void PacketIdPool::release(std::uint16_t id) {
    // A repeated release must not lower the count twice.
    if (!inUse(id)) return;
    used_[id] = false;
    --count_;
}

}  // namespace mqtt
