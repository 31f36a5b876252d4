#include "control/uctrlKVOS.h"

#include <exception>

#include "control/result_codes.h"
#include "platform/error.h"
#include "trace/trace.h"
#include "trace/trace_lines.h"
#include "transport/sending.h"

namespace kvos {

namespace {

// Clears a flag when the scope ends, however it ends.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

std::shared_ptr<uctrlKVOS> uctrlKVOS::create(Platform& platform, uctrlKVOSEvents* events) {
    std::shared_ptr<uctrlKVOS> control(new uctrlKVOS(platform, events));
    control->state_->controlCreated(control);
    return control;
}

uctrlKVOS::uctrlKVOS(Platform& platform, uctrlKVOSEvents* events)
    : state_(ModWM::of(platform)),
      events_(events),
      timer_(platform.createTimer(timerInterval, true, [this] { Timer_Timer(); })) {}

uctrlKVOS::~uctrlKVOS() {
    if (hooked_) unhookWindow();
    timer_.reset();
    state_->controlDestroyed(this);
}

void uctrlKVOS::init(std::u16string_view Name, Hwnd hwnd, bool NoHeartBeat) {
    // A control holds one window: the one it held before goes back first.
    if (hooked_ && hookedHwnd_ != hwnd) unhookWindow();
    state_->hostHwnd = hwnd;
    state_->localName = std::u16string(Name);
    if (!hooked_) hookWindow();
    initialised_ = true;
    timer_->setEnabled(!NoHeartBeat);
}

void uctrlKVOS::hookWindow() {
    // A refused take-over is not reported; the control counts as hooked.
    hookedHwnd_ = state_->takeOver(state_->hostHwnd) ? state_->hostHwnd : 0;
    hooked_ = true;
}

void uctrlKVOS::unhookWindow() {
    if (hookedHwnd_ != 0) state_->giveBack(hookedHwnd_);
    hookedHwnd_ = 0;
    hooked_ = false;
}

void uctrlKVOS::Trace(std::int16_t TraceOn) { state_->traceOn = TraceOn; }

std::int32_t uctrlKVOS::sendUnitData(std::u16string_view sendTo, std::u16string& data) {
    return kvos::sendUnitData(*state_, sendTo, data);
}

void uctrlKVOS::Timer_Timer() {
    // Host code run from an event may release this control; it lives until
    // the tick is over.
    const auto self = shared_from_this();
    // Items that arrive during this tick wait for the next one. A nested tick
    // (from a message box or a host's message loop) may take counted items.
    const std::size_t counted = state_->rxQueue.nbData();
    for (std::size_t taken = 0; taken < counted; ++taken) {
        auto item = state_->rxQueue.GetData();
        if (!item) break;
        dispatch(*item);
    }
    if (++tickCount_ >= ticksPerHeartBeat) {
        tickCount_ = 0;
        state_->connections.HeartBeat();
    }
}

void uctrlKVOS::dispatch(const QueueItem& item) {
    const std::int32_t type = item.front();
    clsMsg msg;
    try {
        msg.Decode(type, std::u16string_view(item).substr(1));
    } catch (const std::exception& failure) {
        traceDrop(traceLine::messageOfType(type), u"cannot be decoded: " + describeFailure(failure));
        return;
    }
    const auto control = state_->activeControl();
    if (!control) return;
    try {
        control->dispatchMessage(msg);
    } catch (const std::exception& failure) {
        traceDrop(traceLine::messageForConnection(type, msg.LocalConId), u"its handler failed: " + describeFailure(failure));
    }
}

void uctrlKVOS::dispatchMessage(clsMsg& msg) {
    switch (msg.DataType) {
        case msgUnitData: unitDataInd(msg.data); break;
        case msgConnectReq: connectInd(msg); break;
        case msgConnectConf: connectConf(msg); break;
        case msgDiscReq: discInd(msg); break;
        case msgDiscConf: discConf(msg); break;
        case msgHeartBeat: heartBeatInd(msg); break;
        case msgData: dataInd(msg); break;
        default: showUnknownTypeBox(msg.DataType); break;
    }
}

void uctrlKVOS::showUnknownTypeBox(std::int32_t type) {
    // Any sender could raise boxes at will; one at a time is enough.
    if (state_->messageBoxOpen) {
        traceDrop(traceLine::messageOfType(type), u"a message box is already open");
        return;
    }
    FlagScope open(state_->messageBoxOpen);
    state_->platform.messageBox(unknownTypeText, messageBoxCaption);
}

void uctrlKVOS::unitDataInd(const std::u16string& data) {
    if (events_) events_->UnitDataArrival(data);
}

void uctrlKVOS::raiseConnectionClosed(std::int32_t ConId, std::int32_t Reason, std::u16string data) {
    if (events_) events_->connectionClosed(ConId, Reason, data);
}

std::shared_ptr<clsConnection> uctrlKVOS::recordFromPeer(const clsMsg& msg) {
    if (!state_->connections.Exist(msg.LocalConId)) return nullptr;
    auto record = state_->connections.Item(msg.LocalConId);
    if (record->isFromPeer(msg)) return record;
    traceDrop(traceLine::messageForConnection(msg.DataType, msg.LocalConId), u"not from the connection's peer");
    return nullptr;
}

void uctrlKVOS::traceDrop(std::u16string_view what, std::u16string_view why) { traceDropped(*state_, what, why); }

}  // namespace kvos
