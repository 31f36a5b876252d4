// Opening a connection: connect request, ConnectionRequest, Accept, connect
// confirm, Connected.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/connection_context.h"

namespace kvos {

// Host calls; the control has checked that init ran.
std::int32_t openConnection(const ConnectionContext& context, std::int32_t ConId, std::u16string_view Destination,
                            std::u16string_view data);
std::int32_t Accept(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data);
std::int32_t connectReq(const ConnectionContext& context, clsConnection& connection, std::u16string_view data);

// Received messages.
void connectInd(const ConnectionContext& context, const clsMsg& msg);
void connectConf(const ConnectionContext& context, const clsMsg& msg);

}  // namespace kvos
