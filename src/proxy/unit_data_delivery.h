// Unit data that came from the far side, delivered to a title here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "connection/connection_context.h"
#include "platform/platform.h"
#include "transport/sending.h"

namespace kvos {

// Sent as a local sendUnitData would send it, from the bridge's own window.
class UnitDataDelivery {
public:
    UnitDataDelivery(Platform& platform, Hwnd bridgeWindow, std::u16string bridgeName)
        : local_{bridgeWindow, std::move(bridgeName)}, sender_(platform, local_) {}
    UnitDataDelivery(const UnitDataDelivery&) = delete;
    UnitDataDelivery& operator=(const UnitDataDelivery&) = delete;

    // sendUnitData's result: 101 when no window has the title, otherwise
    // the receiving window's answer (999 for one that did not answer).
    std::int32_t deliver(std::u16string_view title, std::u16string text) { return sender_.sendUnitData(title, text); }

private:
    LocalEnd local_;
    MessageSender sender_;
};

}  // namespace kvos
