// The record of one numbered connection: both ends, the state and the
// counters that heartbeat supervision works with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connection_state.h"
#include "message/clsMsg.h"

namespace kvos {

class clsConnection {
public:
    std::u16string LocalName;
    std::int32_t LocalHwnd = 0;
    std::int32_t LocalConId = 0;
    std::u16string RemoteName;
    std::int32_t RemoteHwnd = 0;
    std::int32_t RemoteConId = 0;
    std::int32_t MsgSend = 0;
    std::int32_t MsgReceived = 0;
    std::int32_t State = stateIdle;
    std::int16_t HBmsgSend = 0;
    std::int16_t HBmsgRec = 0;
    std::int16_t HBticks = 0;

    // Whether RemoteConId holds the peer's id, learned from a connect request
    // or a connect confirm. Until then only the peer's window identifies it.
    bool remoteConIdKnown = false;

    void clear();
    // Count one message; Error 6 at a counter's limit, the 32-bit counter
    // tested and stored before the 16-bit one.
    void incMsgSend();
    void incMsgRec();
    bool canCountReceived() const;
    // Copies the identity of a decoded connect request; LocalConId, State and
    // the counters stay.
    void setFromMsg(const clsMsg& msg);

    // A message on this connection: the record's six identity fields, the
    // type and the data.
    clsMsg message(std::int32_t type, std::u16string_view data = {}) const;

    // Whether a decoded message comes from this record's peer: its window
    // and, once known, its connection id.
    bool isFromPeer(const clsMsg& msg) const;
};

}  // namespace kvos
