/*
 * Wraps outgoing data in a message built from the record, and raises incoming data as an event
 * once recordFromPeer has accepted its sender.
 */
#include "connection/data_transfer.h"

#include <utility>

#include "host/result_codes.h"

namespace kvos {

std::int32_t sendData(const ConnectionContext& context, std::int32_t ConId, std::u16string_view data) {
    if (!context.connections.Exist(ConId)) return resNoConnection;
    const auto record = context.connections.Item(ConId);
    clsMsg msg = record->message(msgData, data);
    return context.sender.sendMsg(msg, *record);
}

void dataInd(const ConnectionContext& context, clsMsg& msg) {
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    // Also tells the next heartbeat pass that the peer is alive; a throw at a counter's limit
    // prevents the event.
    record->incMsgRec();
    context.raise(dataArrival(msg.LocalConId, std::move(msg.data)));
}

}  // namespace kvos
