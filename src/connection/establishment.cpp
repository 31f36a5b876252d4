/*
 * Takes a connection from idle to connected from either side. The calling side goes through
 * openConnection and connectReq, and connectConf completes it when the peer's confirm arrives. On
 * the called side connectInd picks a record and raises the request, and the host's Accept
 * completes it and sends the confirm. Idle records are reused, so an id can serve many connections
 * in turn.
 */
#include "connection/establishment.h"

#include "host/result_codes.h"

namespace kvos {

namespace {

constexpr std::int32_t highestIncomingId = 99;
constexpr std::int32_t lowestIncomingId = 0;
// Lies outside the range 0 to 99, so it cannot be mistaken for an allocated id.
constexpr std::int32_t noFreeId = -1;

// The idle record under `id`, or a new one.
std::shared_ptr<clsConnection> idleRecord(clsConnections& connections, std::int32_t id) {
    // Does not test the state itself: callers must have made sure that an existing record is idle.
    return connections.Exist(id) ? connections.Item(id) : connections.Add(id);
}

std::int32_t allocateIncomingId(const clsConnections& connections) {
    // Searches downwards: with 99 connected and 98 never used, the request gets 98.
    for (std::int32_t id = highestIncomingId; id >= lowestIncomingId; --id) {
        if (!connections.Exist(id)) return id;
        // An idle record whose counters cannot take the request would refuse
        // every request that reached it; the next id serves instead.
        const auto record = connections.Item(id);
        if (record->State == stateIdle && record->canCountReceived()) return id;
    }
    return noFreeId;
}

}  // namespace

std::int32_t openConnection(const ConnectionContext& context, std::int32_t ConId, std::u16string_view Destination,
                            std::u16string_view data) {
    auto& connections = context.connections;
    if (connections.Exist(ConId) && connections.Item(ConId)->State != stateIdle) return resIdInUse;
    // Looked up before any record is touched, so a missing destination neither adds a record nor
    // clears an old one.
    const Hwnd destination = context.sender.findWindow(Destination);
    if (destination == 0) return resNoDestination;
    const auto record = idleRecord(connections, ConId);
    // Wipes what an earlier connection left, including remoteConIdKnown; otherwise the confirm
    // would be checked against the former peer's id.
    record->clear();
    record->LocalHwnd = context.local.hostHwnd;
    record->LocalName = context.local.localName;
    record->LocalConId = ConId;
    record->RemoteHwnd = destination;
    record->RemoteName = std::u16string(Destination);
    return connectReq(context, *record, data);
}

std::int32_t connectReq(const ConnectionContext& context, clsConnection& connection, std::u16string_view data) {
    if (connection.State != stateIdle) return resWrongState;
    // openConnection has already filled in the window; the lookup serves a record that has only a
    // name.
    if (connection.RemoteHwnd == 0) connection.RemoteHwnd = context.sender.findWindow(connection.RemoteName);
    if (connection.RemoteHwnd == 0) return resNoDestination;
    clsMsg msg = connection.message(msgConnectReq, data);
    // Set before the send and kept whatever it reports.
    connection.State = stateConnectSent;
    return context.sender.sendMsg(msg, connection);
}

std::int32_t Accept(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data) {
    if (!context.connections.Exist(ConId)) return resNoConnection;
    const auto record = context.connections.Item(ConId);
    if (record->State != stateConnectReceived && record->State != stateConnectSent) return resWrongState;
    record->State = stateConnected;
    clsMsg msg = record->message(msgConnectConf, data);
    return context.sender.sendMsg(msg, *record);
}

void connectInd(const ConnectionContext& context, const clsMsg& msg) {
    const std::int32_t id = allocateIncomingId(context.connections);
    if (id == noFreeId) {
        context.trace.traceDropped(u"connect request from " + msg.RemoteName, u"no free connection id");
        return;
    }
    const auto record = idleRecord(context.connections, id);
    // The counters carry on from the record's earlier use, unlike in openConnection. incMsgRec
    // still has room, because allocateIncomingId returned either an unused id or a record that
    // passed canCountReceived.
    record->setFromMsg(msg);
    record->incMsgRec();
    record->LocalConId = id;
    record->State = stateConnectReceived;
    context.raise(connectionRequest(record->LocalConId, msg.data));
}

void connectConf(const ConnectionContext& context, const clsMsg& msg) {
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    record->RemoteConId = msg.RemoteConId;
    record->remoteConIdKnown = true;
    // A confirm in another state, such as a repeated one, is still counted and updates the peer's
    // id, but raises no second event.
    if (record->State != stateConnectSent) return;
    record->State = stateConnected;
    context.raise(connected(msg.LocalConId, msg.data));
}

}  // namespace kvos
