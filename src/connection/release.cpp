#include "connection/release.h"

#include <exception>
#include <string>

#include "host/result_codes.h"
#include "platform/error.h"
#include "trace/trace_lines.h"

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
    // The record is idle now, so the host hears of the close even when the
    // confirm cannot be sent.
    try {
        context.sender.sendMsg(msg, *record);
    } catch (const std::exception& failure) {
        context.trace.traceDropped(u"disconnect confirm for connection " + decimal(record->LocalConId),
                                   describeFailure(failure));
    }
    context.raise(connectionClosed(record->LocalConId, reasonRemoteClose, std::move(requestData)));
}

void discConf(const ConnectionContext& context, const clsMsg& msg) {
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    // A confirm answers this side's request. On a record that sent none (one
    // already closed by either side or by supervision, or opened again since)
    // it would report a close a second time, or close a new connection.
    if (record->State != stateDiscSent) {
        context.trace.traceDropped(traceLine::messageForConnection(msg.DataType, msg.LocalConId),
                                   u"the connection is not waiting for a disconnect confirm");
        return;
    }
    // Counted first: a message that cannot be counted is dropped whole.
    record->incMsgRec();
    record->State = stateIdle;
    context.raise(connectionClosed(msg.LocalConId, reasonLocalClose, msg.data));
}

}  // namespace kvos
