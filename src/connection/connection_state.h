// The states of a connection record (clsConnection::State) and the close
// reasons that connectionClosed reports.
#pragma once

#include <cstdint>

namespace kvos {

enum ConnectionState : std::int32_t {
    stateIdle = 0,
    stateConnectSent = 3,
    stateConnectReceived = 6,
    stateConnected = 7,
    stateDiscSent = 8,
};

enum CloseReason : std::int32_t {
    reasonLocalClose = 1,
    reasonRemoteClose = 2,
    reasonHeartBeatLost = 3,
};

}  // namespace kvos
