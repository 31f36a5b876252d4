#include "transport/sending.h"

#include "host/result_codes.h"

namespace kvos {

namespace {

// The text in the ANSI code page, followed by one zero byte.
std::string payloadOf(Platform& platform, std::u16string_view text) {
    std::string payload = platform.toAnsi(text);
    payload.push_back('\0');
    return payload;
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

Delivery MessageSender::deliver(Hwnd destination, std::int32_t type, std::string_view payload) {
    const CopyDataSend send{destination, local_.hostHwnd, static_cast<std::uint32_t>(type), payload};
    return platform_.sendCopyData(send, sendTimeout);
}

std::int32_t MessageSender::sendMsg(clsMsg& msg, clsConnection& con) {
    if (msg.RemoteHwnd == 0) {
        const Hwnd found = msg.RemoteName.empty() ? 0 : platform_.findWindow(msg.RemoteName);
        if (found == 0) return resNoDestination;
        msg.RemoteHwnd = found;
        if (con.RemoteHwnd == 0) con.RemoteHwnd = found;
    }
    // Counted before delivery: a message the peer refuses was still sent.
    con.incMsgSend();
    const std::string payload = payloadOf(platform_, msg.Encode());
    return resultOfConnectionSend(deliver(msg.RemoteHwnd, msg.DataType, payload));
}

std::int32_t MessageSender::sendUnitData(std::u16string_view sendTo, std::u16string& data) {
    const Hwnd destination = platform_.findWindow(sendTo);
    if (destination == 0) return resNoDestination;
    const std::string payload = payloadOf(platform_, data);
    data = platform_.fromAnsi(std::string_view(payload).substr(0, payload.size() - 1));
    return resultOfUnitDataSend(deliver(destination, msgUnitData, payload));
}

}  // namespace kvos
