#include "proxy/proxy_end.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "connection/data_transfer.h"
#include "connection/establishment.h"
#include "connection/heartbeat.h"
#include "connection/release.h"
#include "message/message_types.h"
#include "platform/error.h"
#include "trace/trace_lines.h"
#include "transport/copy_data_envelope.h"

namespace kvos {

namespace {

// A lost connection's record is kept this long, enough for its local
// program's supervision to notice at the latest (six silent passes).
constexpr int passesToRememberLost = 10;

class Nesting {
public:
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    int& depth_;
};

}  // namespace

// Sends at once when it may, otherwise counts the message now and leaves it
// in the outbox for the thread's loop.
class ProxyEnd::DeferringSender final : public ConnectionSender {
public:
    explicit DeferringSender(ProxyEnd& end) : end_(end) {}

    Hwnd findWindow(std::u16string_view title) override { return end_.platform_.findWindow(title); }

    std::int32_t sendMsg(clsMsg& msg, clsConnection& con) override {
        if (end_.windowProcDepth_ == 0 && end_.outbox_.empty()) return end_.wire_.sendMsg(msg, con);
        const std::int32_t prepared = end_.wire_.prepareMsg(msg, con);
        if (prepared != resOk) return prepared;
        end_.outbox_.push_back(msg);
        end_.postFlush();
        return resOk;
    }

private:
    ProxyEnd& end_;
};

ProxyEnd::ProxyEnd(Platform& platform, Hwnd window, std::u16string title, FarSide& farSide)
    : platform_(platform),
      farSide_(farSide),
      local_{window, std::move(title)},
      trace_(platform, local_.localName),
      wire_(platform, local_),
      sender_(std::make_unique<DeferringSender>(*this)),
      context_{connections_, local_, *sender_, trace_, *this},
      lastPass_(platform.steadyClock()),
      self_(std::make_shared<ProxyEnd*>(this)) {
    hooked_ = platform_.hookWindow(window, *this);
    timer_ = platform_.createTimer(timerInterval, true, [this] { onTimer(); });
}

ProxyEnd::~ProxyEnd() {
    timer_.reset();
    if (hooked_) platform_.unhookWindow(local_.hostHwnd, *this);
}

LResult ProxyEnd::windowProc(const WindowMessage& message, const PassOn& passOn) {
    LResult answer = 0;
    if (message.message == WM_COPYDATA_MESSAGE && message.copyData) answer = receive(*message.copyData, message.wParam);
    // The procedure goes with the window; nothing is left to give back.
    if (message.message == WM_NCDESTROY_MESSAGE) hooked_ = false;
    const LResult passed = passOn();
    return answer != 0 ? answer : passed;
}

LResult ProxyEnd::receive(const CopyDataView& copyData, std::uintptr_t wParam) {
    if (!carriesMessageType(copyData)) return 0;
    const Nesting inside(windowProcDepth_);
    const auto type = static_cast<std::int32_t>(copyData.dwData);
    try {
        // Read before the procedure returns: the bytes are the sender's.
        const std::u16string text = platform_.fromAnsi(copyDataText(copyData));
        if (type != msgUnitData) return receiveConnectionMessage(type, text);
        FarMessage message;
        message.kind = FarMessageKind::unitData;
        message.proxyTitle = local_.localName;
        // Unit data names no sender but by the window it gives as its own,
        // whose title is, by the convention of init, the sender's name.
        message.peerWindow = static_cast<Hwnd>(wParam);
        if (message.peerWindow != 0) message.peerTitle = platform_.windowTitle(message.peerWindow);
        message.data = text;
        return static_cast<LResult>(offer(std::move(message)));
    } catch (const std::exception& failure) {
        trace_.traceDropped(traceLine::messageOfType(type), describeFailure(failure));
        return 0;
    }
}

LResult ProxyEnd::receiveConnectionMessage(std::int32_t type, std::u16string_view text) {
    clsMsg msg;
    try {
        msg.Decode(type, text);
    } catch (const std::exception& failure) {
        trace_.traceDropped(traceLine::messageOfType(type), u"cannot be decoded: " + describeFailure(failure));
        return 0;
    }
    // As the window of a peer that is gone would: the sender sees a failure.
    if (isForLostConnection(msg)) return resNoDestination;
    const FarAnswer outer = std::exchange(answer_, FarAnswer::accepted);
    try {
        dispatch(msg);
    } catch (const std::exception& failure) {
        trace_.traceDropped(traceLine::messageForConnection(type, msg.LocalConId),
                            u"its handler failed: " + describeFailure(failure));
    }
    return static_cast<LResult>(std::exchange(answer_, outer));
}

void ProxyEnd::dispatch(clsMsg& msg) {
    switch (msg.DataType) {
        case msgConnectReq: connectInd(context_, msg); break;
        case msgConnectConf: connectConf(context_, msg); break;
        case msgDiscReq: discInd(context_, msg); break;
        case msgDiscConf: discConf(context_, msg); break;
        case msgHeartBeat: heartBeatInd(context_, msg); break;
        case msgData: dataInd(context_, msg); break;
        // No box: nobody sits at a bridge's windows.
        default: trace_.traceDropped(traceLine::messageOfType(msg.DataType), u"a type no handler takes"); break;
    }
}

bool ProxyEnd::isForLostConnection(const clsMsg& msg) const {
    if (msg.DataType == msgConnectReq) return false;
    return std::any_of(lost_.begin(), lost_.end(), [&](const LostConnection& lost) {
        return lost.record.LocalConId == msg.LocalConId && lost.record.isFromPeer(msg);
    });
}

void ProxyEnd::forget(clsConnection& con) {
    lost_.push_back({con, platform_.steadyClock()});
    con.State = stateIdle;
}

void ProxyEnd::forgetLostOf(const clsConnection& con) {
    // The peer took the id up again, or the proxy's id now names a new
    // connection with that window: the old connection is over for it.
    std::erase_if(lost_, [&](const LostConnection& lost) {
        return lost.record.LocalConId == con.LocalConId && lost.record.RemoteHwnd == con.RemoteHwnd;
    });
}

void ProxyEnd::pruneLost() {
    const auto now = platform_.steadyClock();
    std::erase_if(lost_, [&](const LostConnection& lost) { return now - lost.since > heartBeatPeriod * passesToRememberLost; });
}

FarMessage ProxyEnd::aboutConnection(FarMessageKind kind, std::int32_t conId) const {
    const auto record = connections_.Item(conId);
    FarMessage message;
    message.kind = kind;
    message.proxyTitle = local_.localName;
    message.conId = conId;
    message.peerWindow = record->RemoteHwnd;
    message.peerTitle = record->RemoteName;
    message.peerConId = record->RemoteConId;
    return message;
}

void ProxyEnd::raise(const Event& event) {
    switch (event.id) {
        case idConnectionRequest: {
            const auto record = connections_.Item(event.ConId);
            forgetLostOf(*record);
            std::erase(closedByFar_, event.ConId);
            FarMessage message = aboutConnection(FarMessageKind::connectRequest, event.ConId);
            message.data = event.data;
            answer_ = offer(std::move(message));
            // With nobody to accept it the request ends here; the opener
            // hears of the refusal from its send.
            if (answer_ != FarAnswer::accepted) record->State = stateIdle;
            break;
        }
        case idConnected: {
            FarMessage message = aboutConnection(FarMessageKind::connected, event.ConId);
            message.data = event.data;
            answer_ = offer(std::move(message));
            if (answer_ != FarAnswer::accepted) forget(*connections_.Item(event.ConId));
            break;
        }
        case idDataArrival: {
            FarMessage message = aboutConnection(FarMessageKind::data, event.ConId);
            message.data = event.data;
            answer_ = offer(std::move(message));
            break;
        }
        case idConnectionClosed: {
            // A close the far side asked for ends here, whichever way the
            // local program answered it.
            if (std::erase(closedByFar_, event.ConId) > 0) break;
            FarMessage message = aboutConnection(FarMessageKind::closed, event.ConId);
            message.reason = event.Reason;
            message.data = event.data;
            answer_ = offer(std::move(message));
            break;
        }
        case idUnitDataArrival: break;  // the procedures raise none
    }
}

FarAnswer ProxyEnd::offer(FarMessage message) {
    try {
        return farSide_.offer(message);
    } catch (const std::exception& failure) {
        trace_.traceDropped(u"a message for the far side", describeFailure(failure));
        return FarAnswer::unreachable;
    }
}

std::int32_t ProxyEnd::farAccept(std::int32_t conId, std::u16string_view data) {
    return kvos::Accept(context_, conId, data);
}

std::int32_t ProxyEnd::farData(std::int32_t conId, std::u16string_view data) {
    return kvos::sendData(context_, conId, data);
}

std::int32_t ProxyEnd::farClose(std::int32_t conId, std::u16string_view data) {
    if (!connections_.Exist(conId) || connections_.Item(conId)->State == stateIdle) return resNoConnection;
    if (std::find(closedByFar_.begin(), closedByFar_.end(), conId) == closedByFar_.end()) closedByFar_.push_back(conId);
    return kvos::closeConnection(context_, conId, data);
}

void ProxyEnd::farLost(std::int32_t conId) {
    if (!connections_.Exist(conId)) return;
    const auto record = connections_.Item(conId);
    if (record->State != stateIdle) forget(*record);
}

void ProxyEnd::farSideLost() {
    for (const auto& record : connections_.snapshot())
        if (record->State != stateIdle) forget(*record);
}

std::int32_t ProxyEnd::nextOutgoingId() const {
    std::int32_t id = firstOutgoingId;
    while (connections_.Exist(id) && connections_.Item(id)->State != stateIdle) ++id;
    return id;
}

bool ProxyEnd::inUse() const {
    if (!outbox_.empty()) return true;
    const auto records = connections_.snapshot();
    return std::any_of(records.begin(), records.end(), [](const auto& record) { return record->State != stateIdle; });
}

ProxyEnd::Opened ProxyEnd::farOpen(std::u16string_view destination, std::u16string_view data) {
    const std::int32_t id = nextOutgoingId();
    const std::int32_t result = kvos::openConnection(context_, id, destination, data);
    if (connections_.Exist(id)) {
        forgetLostOf(*connections_.Item(id));
        std::erase(closedByFar_, id);
    }
    return {result, id};
}

void ProxyEnd::postFlush() {
    if (flushPosted_) return;
    // Refused, the outbox waits for the timer.
    flushPosted_ = platform_.postToThread([weak = std::weak_ptr<ProxyEnd*>(self_)] {
        if (const auto self = weak.lock()) (**self).flushOutbox();
    });
}

void ProxyEnd::flushOutbox() {
    flushPosted_ = false;
    while (!outbox_.empty()) {
        // Taken first: while it is delivered, the window procedure may run
        // and queue more behind it.
        const clsMsg msg = std::move(outbox_.front());
        outbox_.pop_front();
        try {
            // Its record's supervision notices a peer that did not take it.
            wire_.deliverMsg(msg);
        } catch (const std::exception& failure) {
            trace_.traceDropped(traceLine::messageForConnection(msg.DataType, msg.LocalConId), describeFailure(failure));
        }
    }
}

void ProxyEnd::onTimer() {
    pruneLost();
    flushOutbox();
    const auto now = platform_.steadyClock();
    if (now - lastPass_ < heartBeatPeriod) return;
    lastPass_ = now;
    connections_.HeartBeat(context_);
}

}  // namespace kvos
