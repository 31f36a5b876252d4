// One WM_COPYDATA to a window under test, read from fuzz input the way the
// window-procedure targets share (and their seeds are written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"

namespace kvos::fuzz {

struct Envelope {
    std::uint64_t dwData = 0;
    std::string bytes;
    bool withEnvelope = true;
    int ticks = 0;  // 3: up to the next heartbeat pass
    bool fromPeerWindow = false;
    bool farRefuses = false;  // for a proxy window: its far side refuses
};

inline Envelope readEnvelope(FuzzInput& input) {
    Envelope envelope;
    const std::uint8_t flags = input.u8();
    envelope.dwData = (flags & 1) ? input.little<std::uint64_t>() : input.u8();
    const std::size_t length = input.little<std::uint16_t>();
    envelope.bytes = std::string(input.take(length));
    if ((flags & 8) && !envelope.bytes.empty())
        while (envelope.bytes.size() < length) envelope.bytes.append(envelope.bytes, 0, length - envelope.bytes.size());
    if (flags & 2) envelope.bytes.push_back('\0');
    envelope.withEnvelope = (flags & 4) == 0;
    envelope.ticks = (flags >> 4) & 3;
    envelope.fromPeerWindow = (flags & 64) != 0;
    envelope.farRefuses = (flags & 128) != 0;
    return envelope;
}

}  // namespace kvos::fuzz
