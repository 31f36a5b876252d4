// Opening a connection: connect request, ConnectionRequest, Accept, connect
// confirm, Connected.
#include "connection/connection_state.h"
#include "control/result_codes.h"
#include "control/uctrlKVOS.h"
#include "transport/sending.h"

namespace kvos {

namespace {

constexpr std::int32_t highestIncomingId = 99;
constexpr std::int32_t lowestIncomingId = 0;
constexpr std::int32_t noFreeId = -1;

// The idle record under `id`, or a new one.
std::shared_ptr<clsConnection> idleRecord(clsConnections& connections, std::int32_t id) {
    return connections.Exist(id) ? connections.Item(id) : connections.Add(id);
}

}  // namespace

std::int32_t uctrlKVOS::openConnection(std::int32_t ConId, std::u16string_view Destination, std::u16string_view data) {
    if (!initialised_) return resNotInitialised;
    auto& connections = state_->connections;
    if (connections.Exist(ConId) && connections.Item(ConId)->State != stateIdle) return resIdInUse;
    const Hwnd destination = state_->platform.findWindow(Destination);
    if (destination == 0) return resNoDestination;
    const auto record = idleRecord(connections, ConId);
    record->clear();
    record->LocalHwnd = state_->hostHwnd;
    record->LocalName = state_->localName;
    record->LocalConId = ConId;
    record->RemoteHwnd = destination;
    record->RemoteName = std::u16string(Destination);
    return connectReq(*record, data);
}

std::int32_t uctrlKVOS::connectReq(clsConnection& connection, std::u16string_view data) {
    if (connection.State != stateIdle) return resWrongState;
    if (connection.RemoteHwnd == 0) connection.RemoteHwnd = state_->platform.findWindow(connection.RemoteName);
    if (connection.RemoteHwnd == 0) return resNoDestination;
    clsMsg msg;
    msg.setFromConnection(connection);
    msg.data = std::u16string(data);
    msg.DataType = msgConnectReq;
    // Set before the send and kept whatever it reports.
    connection.State = stateConnectSent;
    return sendMsg(*state_, msg, &connection);
}

std::int32_t uctrlKVOS::Accept(std::int32_t ConId, std::u16string_view data) {
    if (!initialised_) return resNotInitialised;
    if (!state_->connections.Exist(ConId)) return resNoConnection;
    const auto record = state_->connections.Item(ConId);
    if (record->State != stateConnectReceived && record->State != stateConnectSent) return resWrongState;
    clsMsg msg;
    record->State = stateConnected;
    msg.setFromConnection(*record);
    msg.data = std::u16string(data);
    msg.DataType = msgConnectConf;
    return sendMsg(*state_, msg, record.get());
}

std::int32_t uctrlKVOS::allocateIncomingId() const {
    const auto& connections = state_->connections;
    for (std::int32_t id = highestIncomingId; id >= lowestIncomingId; --id) {
        if (!connections.Exist(id)) return id;
        // An idle record whose counters cannot take the request would refuse
        // every request that reached it; the next id serves instead.
        const auto record = connections.Item(id);
        if (record->State == stateIdle && record->canCountReceived()) return id;
    }
    return noFreeId;
}

void uctrlKVOS::connectInd(const clsMsg& msg) {
    const std::int32_t id = allocateIncomingId();
    if (id == noFreeId) {
        traceDrop(u"connect request from " + msg.RemoteName, u"no free connection id");
        return;
    }
    const auto record = idleRecord(state_->connections, id);
    record->setFromMsg(msg);
    record->incMsgRec();
    record->LocalConId = id;
    record->State = stateConnectReceived;
    if (events_) events_->ConnectionRequest(record->LocalConId, msg.data);
}

void uctrlKVOS::connectConf(const clsMsg& msg) {
    const auto record = recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    record->RemoteConId = msg.RemoteConId;
    record->remoteConIdKnown = true;
    if (record->State != stateConnectSent) return;
    record->State = stateConnected;
    if (events_) events_->Connected(msg.LocalConId, msg.data);
}

}  // namespace kvos
