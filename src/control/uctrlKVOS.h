// The control: a host's handle on the thread's messaging. It forwards the
// host's calls to the connection procedures, owns the tick (the dispatch of
// received messages and the heartbeat pass) and the take-over of the host
// window, and raises the five events through its sink while it is the
// thread's active control.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/connection_context.h"
#include "control/modWM.h"
#include "host/events.h"
#include "platform/platform.h"

namespace kvos {

class uctrlKVOS : public std::enable_shared_from_this<uctrlKVOS> {
public:
    static constexpr std::chrono::milliseconds timerInterval{10};
    static constexpr std::int16_t ticksPerHeartBeat = 100;
    // The heartbeat period: the time of 100 ticks, one second. A pass runs
    // when this much time has gone by since the last, checked on every tick
    // and every prompt dispatch.
    static constexpr std::chrono::milliseconds heartBeatPeriod = timerInterval * ticksPerHeartBeat;

    // Creation: the new control becomes the thread's active control and its
    // timer ticks at once.
    static std::shared_ptr<uctrlKVOS> create(Platform& platform, uctrlKVOSEvents* events = nullptr);
    ~uctrlKVOS();  // teardown: gives the window back if this control holds it
    uctrlKVOS(const uctrlKVOS&) = delete;
    uctrlKVOS& operator=(const uctrlKVOS&) = delete;

    void setEvents(uctrlKVOSEvents* events) { events_ = events; }

    // Host methods.
    void init(std::u16string_view Name, Hwnd hwnd, bool NoHeartBeat = false);
    void quit();
    std::int32_t openConnection(std::int32_t ConId, std::u16string_view Destination, std::u16string_view data = {});
    std::int32_t Accept(std::int32_t ConId, std::u16string_view data = {});
    std::int32_t closeConnection(std::int32_t ConId, std::u16string_view data = {});
    std::int32_t sendUnitData(std::u16string_view sendTo, std::u16string& data);
    std::int32_t sendData(std::int32_t ConId, std::u16string_view data);
    void Trace(std::int16_t TraceOn);
    std::int32_t connectReq(clsConnection& connection, std::u16string_view data = {});
    std::int32_t discReq(clsConnection& con, std::u16string_view data = {});

    // The timer's tick: handles the items queued when it starts, then runs a
    // heartbeat pass when one is due.
    void Timer_Timer();
    // A prompt dispatch (ModWM::requestPromptDispatch): the same work as a
    // tick, without counting one.
    void dispatchPrompt();

    // What the connection procedures run with: the thread's state.
    const ConnectionContext& connectionContext() const;
    // Hands an event to the host's sink (the thread state calls it on the
    // active control).
    void raiseEvent(const Event& event);

    bool hooked() const { return hooked_; }
    bool initialised() const { return initialised_; }
    std::int16_t tickCount() const { return tickCount_; }
    // When the next heartbeat pass is due, on the platform's steady clock.
    std::chrono::milliseconds nextPassDue() const { return lastPass_ + heartBeatPeriod; }
    bool timerEnabled() const { return timer_->enabled(); }
    ModWM& state() { return *state_; }

private:
    explicit uctrlKVOS(Platform& platform, uctrlKVOSEvents* events);

    void hookWindow();
    void unhookWindow();

    // The received items, then the heartbeat pass when one is due.
    void runDispatch(bool countsATick);

    std::shared_ptr<ModWM> state_;
    uctrlKVOSEvents* events_;
    std::unique_ptr<Timer> timer_;
    bool hooked_ = false;
    bool initialised_ = false;
    std::int16_t tickCount_ = 0;  // ticks since the last heartbeat pass
    std::chrono::milliseconds lastPass_;
    Hwnd hookedHwnd_ = 0;  // the window this control took over, 0 if refused
};

}  // namespace kvos
