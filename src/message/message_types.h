// The message types: the values of clsMsg::DataType, carried as dwData of
// every WM_COPYDATA between two controls.
#pragma once

#include <cstdint>

namespace kvos {

enum MessageType : std::int32_t {
    msgUnitData = 0,
    msgConnectReq = 1,
    msgConnectConf = 2,
    msgDiscReq = 5,
    msgDiscConf = 6,
    msgHeartBeat = 8,
    msgData = 10,
};

}  // namespace kvos
