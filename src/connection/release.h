// Closing connections: disconnect request and confirm, connectionClosed, and
// the requests quit sends.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/connection_context.h"

namespace kvos {

std::int32_t closeConnection(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data);
std::int32_t discReq(const ConnectionContext& context, clsConnection& con, std::u16string_view data);
// A disconnect request on every record that is not idle, as quit sends them.
void discReqAll(const ConnectionContext& context);

// Received messages.
void discInd(const ConnectionContext& context, clsMsg& msg);
void discConf(const ConnectionContext& context, const clsMsg& msg);

}  // namespace kvos
