// Data on a connection: sendData and DataArrival, in any state.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/connection_context.h"

namespace kvos {

std::int32_t sendData(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data);
// The event takes the message's data.
void dataInd(const ConnectionContext& context, clsMsg& msg);

}  // namespace kvos
