// Data on a connection: sendData and DataArrival, in any state.
#include "control/result_codes.h"
#include "control/uctrlKVOS.h"
#include "transport/sending.h"

namespace kvos {

std::int32_t uctrlKVOS::sendData(std::int32_t ConId, std::u16string_view data) {
    if (!state_->connections.Exist(ConId)) return resNoConnection;
    const auto record = state_->connections.Item(ConId);
    clsMsg msg;
    msg.setFromConnection(*record);
    msg.data = std::u16string(data);
    msg.DataType = msgData;
    return sendMsg(*state_, msg, record.get());
}

void uctrlKVOS::dataInd(const clsMsg& msg) {
    const auto record = recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    if (events_) events_->DataArrival(msg.LocalConId, msg.data);
}

}  // namespace kvos
