// Closing connections: disconnect request and confirm, connectionClosed, quit.
#include "connection/connection_state.h"
#include "control/result_codes.h"
#include "control/uctrlKVOS.h"
#include "transport/sending.h"

namespace kvos {

std::int32_t uctrlKVOS::closeConnection(std::int32_t ConId, std::u16string_view data) {
    if (!state_->connections.Exist(ConId)) return resNoConnection;
    const auto record = state_->connections.Item(ConId);
    if (record->State == stateIdle) return resNoConnection;
    return discReq(*record, data);
}

std::int32_t uctrlKVOS::discReq(clsConnection& con, std::u16string_view data) {
    if (con.State == stateIdle) return resWrongState;
    clsMsg msg;
    msg.setFromConnection(con);
    msg.data = std::u16string(data);
    msg.DataType = msgDiscReq;
    // Set before the send and kept whatever it reports.
    con.State = stateDiscSent;
    return sendMsg(*state_, msg, &con);
}

void uctrlKVOS::quit() {
    const auto self = shared_from_this();
    for (const auto& record : state_->connections.snapshot())
        if (record->State != stateIdle) discReq(*record, {});
    if (hooked_) unhookWindow();
}

void uctrlKVOS::discInd(clsMsg& msg) {
    const auto record = recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    record->State = stateIdle;
    const std::u16string requestData = std::move(msg.data);
    // The request itself goes back as the confirm, to the window it names.
    msg.data.clear();
    msg.DataType = msgDiscConf;
    sendMsg(*state_, msg, record.get());
    raiseConnectionClosed(record->LocalConId, reasonRemoteClose, requestData);
}

void uctrlKVOS::discConf(const clsMsg& msg) {
    const auto record = recordFromPeer(msg);
    if (!record) return;
    // Counted first: a message that cannot be counted is dropped whole.
    record->incMsgRec();
    record->State = stateIdle;
    raiseConnectionClosed(msg.LocalConId, reasonLocalClose, msg.data);
}

}  // namespace kvos
