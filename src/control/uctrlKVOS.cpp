#include "control/uctrlKVOS.h"

#include <exception>
#include <limits>

#include "connection/data_transfer.h"
#include "connection/establishment.h"
#include "connection/release.h"
#include "host/result_codes.h"

namespace kvos {

std::shared_ptr<uctrlKVOS> uctrlKVOS::create(Platform& platform, uctrlKVOSEvents* events) {
    std::shared_ptr<uctrlKVOS> control(new uctrlKVOS(platform, events));
    control->state_->controlCreated(*control);
    return control;
}

uctrlKVOS::uctrlKVOS(Platform& platform, uctrlKVOSEvents* events)
    : state_(ModWM::of(platform)),
      events_(events),
      timer_(platform.createTimer(timerInterval, true, [this] { Timer_Timer(); })),
      lastPass_(platform.steadyClock()) {}

uctrlKVOS::~uctrlKVOS() {
    // First, so that nothing is handed to a control on its way out.
    state_->controlDestroyed(this);
    if (hooked_) unhookWindow();
    timer_.reset();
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
    // While a send waits, a host's window procedure may run and release
    // this control; it lives until quit is done.
    const auto self = shared_from_this();
    discReqAll(connectionContext());
    if (hooked_) unhookWindow();
}

void uctrlKVOS::Trace(std::int16_t TraceOn) { state_->trace.traceOn = TraceOn; }

const ConnectionContext& uctrlKVOS::connectionContext() const { return state_->context; }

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

void uctrlKVOS::Timer_Timer() { runDispatch(/*countsATick=*/true); }

void uctrlKVOS::dispatchPrompt() { runDispatch(/*countsATick=*/false); }

void uctrlKVOS::runDispatch(bool countsATick) {
    // Host code run from an event may release this control and so end it.
    // The thread state does the dispatching, so the rest goes to the control
    // that is active then; this control is looked at again only if it lives.
    // The pass keeps to its control's period: a control ended here has none,
    // and the controls left run their own.
    const std::shared_ptr<ModWM> state = state_;
    const std::weak_ptr<uctrlKVOS> alive = weak_from_this();
    state->dispatcher.dispatchReceived();
    if (!alive.lock()) return;
    // By the clock, not by the count of ticks: a thread whose loop is busy
    // gets fewer ticks, and posted wake-ups come before them. Read after the
    // items, since a dispatch nested in theirs may have run the pass.
    const std::chrono::milliseconds now = state->platform.steadyClock();
    if (countsATick && tickCount_ < std::numeric_limits<std::int16_t>::max()) ++tickCount_;
    if (now - lastPass_ < heartBeatPeriod) return;
    lastPass_ = now;
    tickCount_ = 0;
    state->heartBeatPass();
}

void uctrlKVOS::raiseEvent(const Event& event) {
    if (events_) events_->raise(event);
}

}  // namespace kvos
