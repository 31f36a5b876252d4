// The texts of the trace lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "message/clsMsg.h"

namespace kvos::traceLine {

// T1: a record's state before a heartbeat pass works on it.
inline std::u16string heartBeatStatus(std::int32_t conId, std::int32_t state, std::int16_t hbMsgRec,
                                      std::int16_t hbMsgSend, std::int16_t hbTicks) {
    return u"HeartBeat: con:" + decimal(conId) + u" state:" + decimal(state) + u" HBmsgRec:" + decimal(hbMsgRec) +
           u" HBmsgSend:" + decimal(hbMsgSend) + u" HBticks:" + decimal(hbTicks);
}

// T2
inline std::u16string heartBeatSent(std::u16string_view localName, std::int32_t conId) {
    return std::u16string(localName) + u" HeartBeat send for connection " + decimal(conId);
}

// T3: `result` is sendMsg's result code, not a close reason.
inline std::u16string heartBeatSendFailed(std::u16string_view localName, std::int32_t conId, std::int32_t result) {
    return std::u16string(localName) + u" HeartBeat send FAILED for connection " + decimal(conId) + u" reason: " +
           decimal(result);
}

// T4
inline std::u16string heartBeatReceived(std::u16string_view localName, std::int32_t conId) {
    return std::u16string(localName) + u" HeartBeat received for connection " + decimal(conId);
}

// T5
inline std::u16string heartBeatForUnknownConnection(std::u16string_view localName, std::int32_t conId) {
    return std::u16string(localName) + u" ERROR: HeartBeat received for non existant connection " + decimal(conId);
}

// A received message or a record that the tick or the pass gave up on.
inline std::u16string dropped(std::u16string_view localName, std::u16string_view what, std::u16string_view why) {
    return std::u16string(localName) + u" ERROR: dropped " + std::u16string(what) + u": " + std::u16string(why);
}

inline std::u16string messageOfType(std::int32_t type) { return u"message of type " + decimal(type); }

inline std::u16string messageForConnection(std::int32_t type, std::int32_t conId) {
    return messageOfType(type) + u" for connection " + decimal(conId);
}

}  // namespace kvos::traceLine
