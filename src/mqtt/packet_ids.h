// Packet ids 1..65535 from a free pool: an id goes back to the pool only
// when its exchange is acknowledged, and the next one is taken after the last
// one handed out, so a freed id is not handed out again at once either.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mqtt {

class PacketIdPool {
public:
    // The next free id, or nothing when all 65535 are in use.
    std::optional<std::uint16_t> acquire();
    void release(std::uint16_t id);
    bool inUse(std::uint16_t id) const { return id != 0 && used_[id]; }
    std::size_t used() const { return count_; }

private:
    std::bitset<65536> used_;
    std::uint16_t last_ = 0;
    std::size_t count_ = 0;
};

}  // namespace mqtt
