// The message types: the values of clsMsg::DataType, carried as dwData of
// every WM_COPYDATA between two controls.
#pragma once

#include <cstdint>
#include <string_view>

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

struct MessageTypeEntry {
    MessageType type;
    std::string_view name;
};

inline constexpr MessageTypeEntry messageTypes[] = {
    {msgUnitData, "msgUnitData"},   {msgConnectReq, "msgConnectReq"}, {msgConnectConf, "msgConnectConf"},
    {msgDiscReq, "msgDiscReq"},     {msgDiscConf, "msgDiscConf"},     {msgHeartBeat, "msgHeartBeat"},
    {msgData, "msgData"},
};

constexpr bool isKnownMessageType(std::int64_t value) {
    for (const auto& entry : messageTypes)
        if (entry.type == value) return true;
    return false;
}

}  // namespace kvos
