#include "connection/release.h"

#include <string>

#include "host/result_codes.h"

namespace kvos {

std::int32_t closeConnection(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data) {
    if (!context.connections.Exist(ConId)) return resNoConnection;
    const auto record = context.connections.Item(ConId);
    if (record->State == stateIdle) return resNoConnection;
    return discReq(context, *record, data);
}

std::int32_t discReq(const ConnectionContext& context, clsConnection& con, std::u16string_view data) {
    if (con.State == stateIdle) return resWrongState;
    clsMsg msg = con.message(msgDiscReq, data);
    // Set before the send and kept whatever it reports.
    con.State = stateDiscSent;
    return context.sender.sendMsg(msg, con);
}

void discReqAll(const ConnectionContext& context) {
    for (const auto& record : context.connections.snapshot())
        if (record->State != stateIdle) discReq(context, *record, {});
}

void discInd(const ConnectionContext& context, clsMsg& msg) {
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    record->State = stateIdle;
    std::u16string requestData = std::move(msg.data);
    // The request itself goes back as the confirm, to the window it names.
    msg.data.clear();
    msg.DataType = msgDiscConf;
    context.sender.sendMsg(msg, *record);
    context.raise(connectionClosed(record->LocalConId, reasonRemoteClose, std::move(requestData)));
}

void discConf(const ConnectionContext& context, const clsMsg& msg) {
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    // Counted first: a message that cannot be counted is dropped whole.
    record->incMsgRec();
    record->State = stateIdle;
    context.raise(connectionClosed(msg.LocalConId, reasonLocalClose, msg.data));
}

}  // namespace kvos
