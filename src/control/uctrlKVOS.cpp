#include "control/uctrlKVOS.h"

#include <exception>
#include <limits>

#include "connection/data_transfer.h"
#include "connection/establishment.h"
#include "connection/heartbeat.h"
#include "connection/release.h"
#include "host/result_codes.h"
#include "platform/error.h"
#include "trace/trace_lines.h"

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
      timer_(platform.createTimer(timerInterval, true, [this] { Timer_Timer(); })),
      lastPass_(platform.steadyClock()) {}

uctrlKVOS::~uctrlKVOS() {
    if (hooked_) unhookWindow();
    timer_.reset();
    state_->controlDestroyed(this);
}

void uctrlKVOS::init(std::u16string_view Name, Hwnd hwnd, bool NoHeartBeat) {
    // A control holds one window: the one it held before goes back first.
    if (hooked_ && hookedHwnd_ != hwnd) unhookWindow();
    state_->local.hostHwnd = hwnd;
    state_->local.localName = std::u16string(Name);
    if (!hooked_) hookWindow();
    initialised_ = true;
    timer_->setEnabled(!NoHeartBeat);
}

void uctrlKVOS::hookWindow() {
    // A refused take-over is not reported; the control counts as hooked.
    const Hwnd host = state_->local.hostHwnd;
    hookedHwnd_ = state_->reception.takeOver(host) ? host : 0;
    hooked_ = true;
}

void uctrlKVOS::unhookWindow() {
    if (hookedHwnd_ != 0) state_->reception.giveBack(hookedHwnd_);
    hookedHwnd_ = 0;
    hooked_ = false;
}

void uctrlKVOS::quit() {
    const auto self = shared_from_this();
    discReqAll(connectionContext());
    if (hooked_) unhookWindow();
}

void uctrlKVOS::Trace(std::int16_t TraceOn) { state_->trace.traceOn = TraceOn; }

ConnectionContext uctrlKVOS::connectionContext() {
    return {state_->connections, state_->local, state_->sender, state_->trace, events_};
}

std::int32_t uctrlKVOS::sendUnitData(std::u16string_view sendTo, std::u16string& data) {
    return state_->sender.sendUnitData(sendTo, data);
}

std::int32_t uctrlKVOS::openConnection(std::int32_t ConId, std::u16string_view Destination, std::u16string_view data) {
    if (!initialised_) return resNotInitialised;
    return kvos::openConnection(connectionContext(), ConId, Destination, data);
}

std::int32_t uctrlKVOS::Accept(std::int32_t ConId, std::u16string_view data) {
    if (!initialised_) return resNotInitialised;
    return kvos::Accept(connectionContext(), ConId, data);
}

std::int32_t uctrlKVOS::connectReq(clsConnection& connection, std::u16string_view data) {
    return kvos::connectReq(connectionContext(), connection, data);
}

std::int32_t uctrlKVOS::closeConnection(std::int32_t ConId, std::u16string_view data) {
    return kvos::closeConnection(connectionContext(), ConId, data);
}

std::int32_t uctrlKVOS::discReq(clsConnection& con, std::u16string_view data) {
    return kvos::discReq(connectionContext(), con, data);
}

std::int32_t uctrlKVOS::sendData(std::int32_t ConId, std::u16string_view data) {
    return kvos::sendData(connectionContext(), ConId, data);
}

void uctrlKVOS::Timer_Timer() {
    // Host code run from an event may release this control; it lives until
    // the tick is over.
    const auto self = shared_from_this();
    dispatchReceived();
    if (tickCount_ < std::numeric_limits<std::int16_t>::max()) ++tickCount_;
    heartBeatIfDue();
}

void uctrlKVOS::dispatchPrompt() {
    const auto self = shared_from_this();
    dispatchReceived();
    heartBeatIfDue();
}

void uctrlKVOS::dispatchReceived() {
    // Items that arrive meanwhile wait for the next dispatch. A nested one
    // (from a message box or a host's message loop) may take counted items.
    FiFo& rxQueue = state_->reception.rxQueue;
    const std::size_t counted = rxQueue.nbData();
    for (std::size_t taken = 0; taken < counted; ++taken) {
        auto item = rxQueue.GetData();
        if (!item) break;
        dispatch(*item);
    }
}

void uctrlKVOS::heartBeatIfDue() {
    // By the clock, not by the count of ticks: a thread whose loop is busy
    // gets fewer ticks, and posted wake-ups come before them.
    const std::chrono::milliseconds now = state_->platform.steadyClock();
    if (now - lastPass_ < heartBeatPeriod) return;
    lastPass_ = now;
    tickCount_ = 0;
    state_->heartBeatPass();
}

void uctrlKVOS::dispatch(const QueueItem& item) {
    const std::int32_t type = item.front();
    clsMsg msg;
    try {
        msg.Decode(type, std::u16string_view(item).substr(1));
    } catch (const std::exception& failure) {
        state_->trace.traceDropped(traceLine::messageOfType(type), u"cannot be decoded: " + describeFailure(failure));
        return;
    }
    const auto control = state_->activeControl();
    if (!control) return;
    try {
        control->dispatchMessage(msg);
    } catch (const std::exception& failure) {
        state_->trace.traceDropped(traceLine::messageForConnection(type, msg.LocalConId),
                                   u"its handler failed: " + describeFailure(failure));
    }
}

void uctrlKVOS::dispatchMessage(clsMsg& msg) {
    const ConnectionContext context = connectionContext();
    switch (msg.DataType) {
        case msgUnitData: unitDataInd(msg.data); break;
        case msgConnectReq: connectInd(context, msg); break;
        case msgConnectConf: connectConf(context, msg); break;
        case msgDiscReq: discInd(context, msg); break;
        case msgDiscConf: discConf(context, msg); break;
        case msgHeartBeat: heartBeatInd(context, msg); break;
        case msgData: dataInd(context, msg); break;
        default: showUnknownTypeBox(msg.DataType); break;
    }
}

void uctrlKVOS::showUnknownTypeBox(std::int32_t type) {
    // Any sender could raise boxes at will; one at a time is enough.
    if (state_->messageBoxOpen) {
        state_->trace.traceDropped(traceLine::messageOfType(type), u"a message box is already open");
        return;
    }
    FlagScope open(state_->messageBoxOpen);
    state_->platform.messageBox(unknownTypeText, messageBoxCaption);
}

void uctrlKVOS::unitDataInd(const std::u16string& data) {
    if (events_) events_->raise(unitDataArrival(data));
}

}  // namespace kvos
