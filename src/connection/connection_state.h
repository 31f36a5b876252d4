// The states of a connection record (clsConnection::State) and the close
// reasons that connectionClosed reports.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvos {

// connectReq leads from idle to stateConnectSent and connectInd to stateConnectReceived; Accept or
// the peer's confirm leads on to stateConnected, and discReq to stateDiscSent.
enum ConnectionState : std::int32_t {
    stateIdle = 0,
    stateConnectSent = 3,
    stateConnectReceived = 6,
    stateConnected = 7,
    stateDiscSent = 8,
};

// The first reason is reported when the peer confirms our disconnect request, the second when the
// peer sends one.
enum CloseReason : std::int32_t {
    reasonLocalClose = 1,
    reasonRemoteClose = 2,
    reasonHeartBeatLost = 3,
};

struct CloseReasonEntry {
    CloseReason reason;
    std::string_view name;
};

inline constexpr CloseReasonEntry closeReasons[] = {
    {reasonLocalClose, "reasonLocalClose"},
    {reasonRemoteClose, "reasonRemoteClose"},
    {reasonHeartBeatLost, "reasonHeartBeatLost"},
};

// A code that is not in the table, such as 4, gives an empty view.
constexpr std::string_view closeReasonName(std::int32_t reason) {
    for (const auto& entry : closeReasons)
        if (entry.reason == reason) return entry.name;
    return {};
}

}  // namespace kvos
