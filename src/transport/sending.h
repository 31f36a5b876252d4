// Putting messages on the wire: one synchronous WM_COPYDATA per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvos {

class ModWM;
class clsMsg;
class clsConnection;

// How long a send waits for a receiver that does not answer.
inline constexpr std::chrono::milliseconds sendTimeout{5000};

// Sends a connection message. Without `con` the record is found by the
// message's LocalConId. Returns a result code.
std::int32_t sendMsg(ModWM& state, clsMsg& msg, clsConnection* con = nullptr);

// Sends a host's text to the window titled `sendTo`; returns 101 when there is
// none, otherwise the receiver's answer. `data` receives the text as the ANSI
// code page carried it.
std::int32_t sendUnitData(ModWM& state, std::u16string_view sendTo, std::u16string& data);

}  // namespace kvos
