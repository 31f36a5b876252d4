// The state that all controls of one thread share. It routes every event of
// the connection procedures and the dispatcher to the thread's active control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/clsConnections.h"
#include "connection/connection_context.h"
#include "control/tick_dispatcher.h"
#include "platform/platform.h"
#include "trace/trace.h"
#include "transport/copy_data_reception.h"
#include "transport/sending.h"

namespace kvos {

class uctrlKVOS;

class ModWM : public std::enable_shared_from_this<ModWM>, private uctrlKVOSEvents {
public:
    // The calling thread's state, created on its first use.
    static std::shared_ptr<ModWM> of(Platform& platform);

    explicit ModWM(Platform& platform);
    ModWM(const ModWM&) = delete;
    ModWM& operator=(const ModWM&) = delete;

    Platform& platform;
    LocalEnd local;
    TraceLog trace;
    clsConnections connections;
    CopyDataReception reception;
    MessageSender sender;
    // What the connection procedures run with, whichever control calls them.
    const ConnectionContext context;
    TickDispatcher dispatcher;

    // The control on which received messages are handled and events raised:
    // the one created last among those still alive, or none.
    std::shared_ptr<uctrlKVOS> activeControl() const;
    bool hasActiveControl() const { return !controls_.empty(); }
    void controlCreated(uctrlKVOS& control);
    void controlDestroyed(const uctrlKVOS* control);

    // One heartbeat pass, its events raised on the active control; none
    // without one.
    void heartBeatPass();

    // Prompt dispatch: asks the thread's message loop to hand the queued
    // items to a control as soon as it runs, rather than at the next tick.
    // One wake-up is pending at a time, so a burst of items costs one.
    void requestPromptDispatch();

private:
    void raise(const Event& event) override;
    void promptDispatch();

    bool wakeUpPending_ = false;
    // In creation order; a control leaves as its destruction begins, so
    // every one here is alive.
    std::vector<uctrlKVOS*> controls_;
};

}  // namespace kvos
