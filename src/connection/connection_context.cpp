/*
 * Finds the record by the message's LocalConId, then lets isFromPeer decide: an unknown id gives
 * null silently, a foreign sender null and a trace line.
 */
#include "connection/connection_context.h"

#include "trace/trace_lines.h"

namespace kvos {

std::shared_ptr<clsConnection> ConnectionContext::recordFromPeer(const clsMsg& msg) const {
    if (!connections.Exist(msg.LocalConId)) return nullptr;
    auto record = connections.Item(msg.LocalConId);
    if (record->isFromPeer(msg)) return record;
    trace.traceDropped(traceLine::messageForConnection(msg.DataType, msg.LocalConId), u"not from the connection's peer");
    return nullptr;
}

}  // namespace kvos
