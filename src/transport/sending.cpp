#include "transport/sending.h"

#include "connection/clsConnection.h"
#include "control/modWM.h"
#include "control/result_codes.h"
#include "message/clsMsg.h"

namespace kvos {

namespace {

// The text in the ANSI code page, followed by one zero byte.
std::string payloadOf(Platform& platform, std::u16string_view text) {
    std::string payload = platform.toAnsi(text);
    payload.push_back('\0');
    return payload;
}

Delivery deliver(ModWM& state, Hwnd destination, std::int32_t type, std::string_view payload) {
    const CopyDataSend send{destination, state.hostHwnd, static_cast<std::uint32_t>(type), payload};
    return state.platform.sendCopyData(send, sendTimeout);
}

std::int32_t resultOfConnectionSend(const Delivery& delivery) {
    switch (delivery.outcome) {
        case DeliveryOutcome::answered: return delivery.answer == 0 ? resOk : resRejected;
        case DeliveryOutcome::noSuchWindow: return resNoDestination;
        case DeliveryOutcome::timedOut: return resRejected;
    }
    return resRejected;
}

std::int32_t resultOfUnitDataSend(const Delivery& delivery) {
    switch (delivery.outcome) {
        case DeliveryOutcome::answered: return static_cast<std::int32_t>(delivery.answer);
        case DeliveryOutcome::noSuchWindow: return resNoDestination;
        case DeliveryOutcome::timedOut: return resRejected;
    }
    return resRejected;
}

}  // namespace

std::int32_t sendMsg(ModWM& state, clsMsg& msg, clsConnection* con) {
    bool lookedUp = false;
    if (msg.RemoteHwnd == 0) {
        const Hwnd found = msg.RemoteName.empty() ? 0 : state.platform.findWindow(msg.RemoteName);
        if (found == 0) return resNoDestination;
        msg.RemoteHwnd = found;
        lookedUp = true;
    }
    std::shared_ptr<clsConnection> registered;
    if (!con) {
        if (!state.connections.Exist(msg.LocalConId)) return resNoConnection;
        registered = state.connections.Item(msg.LocalConId);
        con = registered.get();
    }
    if (con->RemoteHwnd == 0 && lookedUp) con->RemoteHwnd = msg.RemoteHwnd;
    // Counted before delivery: a message the peer refuses was still sent.
    con->incMsgSend();
    const std::string payload = payloadOf(state.platform, msg.Encode());
    return resultOfConnectionSend(deliver(state, msg.RemoteHwnd, msg.DataType, payload));
}

std::int32_t sendUnitData(ModWM& state, std::u16string_view sendTo, std::u16string& data) {
    const Hwnd destination = state.platform.findWindow(sendTo);
    if (destination == 0) return resNoDestination;
    const std::string payload = payloadOf(state.platform, data);
    data = state.platform.fromAnsi(std::string_view(payload).substr(0, payload.size() - 1));
    return resultOfUnitDataSend(deliver(state, destination, 0, payload));
}

}  // namespace kvos
