/*
 * Turns messages and host texts into synchronous WM_COPYDATA sends and maps each delivery's
 * outcome to a result code. Connection messages are first resolved to a window and counted, then
 * encoded and delivered; host texts are addressed by title through a remembered window. Both paths
 * meet in payloadOf and deliver, and borrow the sender's scratch buffers for as long as the send
 * lasts. What a title send learns from its delivery decides whether the next one may reuse the
 * window, must ask about its title or must search again.
 */
#include "transport/sending.h"

#include "host/result_codes.h"

namespace kvos {

namespace {

// The bound is 0x80: 0x7F still passes, 0x80 does not. Empty text counts as ASCII.
bool isAscii(std::u16string_view text) {
    for (const char16_t unit : text)
        if (unit >= 0x80) return false;
    return true;
}

// The peer's answer is reduced to accepted (0) or rejected (anything else), so a timeout and a
// refusal look the same to the caller.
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
        // Unlike a connection send, the receiver's own number is handed through, so an answer of 7
        // is returned as 7.
        case DeliveryOutcome::answered: return static_cast<std::int32_t>(delivery.answer);
        case DeliveryOutcome::noSuchWindow: return resNoDestination;
        case DeliveryOutcome::timedOut: return resRejected;
    }
    return resRejected;
}

}  // namespace

// Lends out the shared buffers for one send. The outermost send finds the flag clear and takes
// scratch_; one started inside it finds the flag set and uses own_, so the payload view of the
// waiting send stays intact.
class MessageSender::ScratchInUse {
public:
    explicit ScratchInUse(MessageSender& sender) : sender_(sender), nested_(sender.scratchInUse_) {
        sender_.scratchInUse_ = true;
    }
    // Restores the earlier value instead of clearing the flag: when a nested send ends, the outer
    // one is still using scratch_.
    ~ScratchInUse() { sender_.scratchInUse_ = nested_; }
    ScratchInUse(const ScratchInUse&) = delete;
    ScratchInUse& operator=(const ScratchInUse&) = delete;

    Scratch& scratch() { return nested_ ? own_ : sender_.scratch_; }

private:
    MessageSender& sender_;
    const bool nested_;
    Scratch own_;
};

// The returned view points into `payload` and includes the zero byte; it holds only until that
// string changes.
std::string_view MessageSender::payloadOf(std::u16string_view text, std::string& payload) {
    payload.clear();
    platform_.appendToAnsi(payload, text);
    payload.push_back('\0');
    return payload;
}

Delivery MessageSender::deliver(Hwnd destination, std::int32_t type, std::string_view payload) {
    // Noted before the send, so a delivery that fails or times out counts as well.
    lastDestination_ = destination;
    const CopyDataSend send{destination, local_.hostHwnd, static_cast<std::uint32_t>(type), payload};
    return platform_.sendCopyData(send, sendTimeout);
}

std::int32_t MessageSender::sendMsg(clsMsg& msg, clsConnection& con) {
    const std::int32_t prepared = prepareMsg(msg, con);
    return prepared == resOk ? deliverMsg(msg) : prepared;
}

std::int32_t MessageSender::prepareMsg(clsMsg& msg, clsConnection& con) {
    if (msg.RemoteHwnd == 0) {
        const Hwnd found = msg.RemoteName.empty() ? 0 : platform_.findWindow(msg.RemoteName);
        if (found == 0) return resNoDestination;
        msg.RemoteHwnd = found;
        // A window the connection already knows is not overwritten by the lookup.
        if (con.RemoteHwnd == 0) con.RemoteHwnd = found;
    }
    // Counted before delivery: a message the peer refuses was still sent.
    con.incMsgSend();
    return resOk;
}

std::int32_t MessageSender::deliverMsg(const clsMsg& msg) {
    ScratchInUse inUse(*this);
    Scratch& scratch = inUse.scratch();
    msg.EncodeInto(scratch.text);
    const std::string_view payload = payloadOf(scratch.text, scratch.payload);
    return resultOfConnectionSend(deliver(msg.RemoteHwnd, msg.DataType, payload));
}

void MessageSender::forgetFoundWindow() {
    foundWindow_ = 0;
    foundTitle_.clear();
    titleConfirmed_ = false;
}

Hwnd MessageSender::windowTitled(std::u16string_view title, bool& kept) {
    kept = false;
    const std::chrono::milliseconds now = platform_.steadyClock();
    if (foundWindow_ != 0 && title == foundTitle_) {
        // The interval runs from the last confirmation, not the last use: confirmed at 100 ms, the
        // window is used unasked at 109 and asked again at 110.
        if (titleConfirmed_ && now - titleConfirmedAt_ < titleTrustInterval) {
            kept = true;
            return foundWindow_;
        }
        if (platform_.hasTitle(foundWindow_, title)) {
            titleConfirmed_ = true;
            titleConfirmedAt_ = now;
            return foundWindow_;
        }
    }
    foundWindow_ = platform_.findWindow(title);
    foundTitle_ = foundWindow_ != 0 ? std::u16string(title) : std::u16string();
    titleConfirmed_ = foundWindow_ != 0;
    titleConfirmedAt_ = now;
    return foundWindow_;
}

void MessageSender::learnFromDelivery(const Delivery& delivery) {
    // A window that gave no answer is not waited on again: the title may by
    // now lead to another window that answers.
    if (delivery.outcome != DeliveryOutcome::answered) forgetFoundWindow();
    // One that refused may have given the title to a window that takes it.
    else if (delivery.answer != 0) titleConfirmed_ = false;
}

std::int32_t MessageSender::sendUnitData(std::u16string_view sendTo, std::u16string& data) {
    bool kept = false;
    Hwnd destination = windowTitled(sendTo, kept);
    if (destination == 0) return resNoDestination;
    ScratchInUse inUse(*this);
    Scratch& scratch = inUse.scratch();
    const std::string_view payload = payloadOf(data, scratch.payload);
    Delivery delivery = deliver(destination, msgUnitData, payload);
    learnFromDelivery(delivery);
    // The window kept unasked went meanwhile: the title is looked up now, as
    // it would have been had the window been asked.
    if (kept && delivery.outcome == DeliveryOutcome::noSuchWindow) {
        // The failed delivery has cleared the remembered window, so this searches afresh and
        // leaves `kept` false; there is one retry at most.
        destination = windowTitled(sendTo, kept);
        if (destination == 0) return resNoDestination;
        delivery = deliver(destination, msgUnitData, payload);
        learnFromDelivery(delivery);
    }
    // Once a window was found, the caller gets the text as the page carried
    // it; every ANSI page carries ASCII unchanged.
    if (!isAscii(data)) data = platform_.fromAnsi(payload.substr(0, payload.size() - 1));
    return resultOfUnitDataSend(delivery);
}

}  // namespace kvos
