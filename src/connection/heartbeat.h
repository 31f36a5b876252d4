// Heartbeat supervision: every pass sends a heartbeat on each quiet
// established connection and gives up a connection after six passes in a row
// in which nothing arrived for it.
#pragma once

#include "connection/connection_context.h"

namespace kvos {

// One record's part of a pass (clsConnections::HeartBeat runs it on each).
void superviseConnection(const ConnectionContext& context, clsConnection& con);

// A received heartbeat.
void heartBeatInd(const ConnectionContext& context, const clsMsg& msg);

}  // namespace kvos
