#include "control/tick_dispatcher.h"

#include <exception>
#include <utility>

#include "connection/data_transfer.h"
#include "connection/establishment.h"
#include "connection/heartbeat.h"
#include "connection/release.h"
#include "control/modWM.h"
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

void TickDispatcher::dispatchReceived() {
    FiFo& rxQueue = state_.reception.rxQueue;
    const std::size_t counted = rxQueue.nbData();
    for (std::size_t taken = 0; taken < counted; ++taken) {
        // A host may release the thread's last control from an event: the
        // rest wait for a control created later, as items that arrive while
        // none runs do.
        if (!state_.hasActiveControl()) break;
        auto item = rxQueue.GetData();
        if (!item) break;
        dispatch(*item);
    }
}

void TickDispatcher::dispatch(const QueueItem& item) {
    const std::int32_t type = item.front();
    clsMsg msg;
    try {
        msg.Decode(type, std::u16string_view(item).substr(1));
    } catch (const std::exception& failure) {
        state_.trace.traceDropped(traceLine::messageOfType(type), u"cannot be decoded: " + describeFailure(failure));
        return;
    }
    try {
        dispatchMessage(msg);
    } catch (const std::exception& failure) {
        state_.trace.traceDropped(traceLine::messageForConnection(type, msg.LocalConId),
                                    u"its handler failed: " + describeFailure(failure));
    }
}

void TickDispatcher::dispatchMessage(clsMsg& msg) {
    const ConnectionContext& context = state_.context;
    switch (msg.DataType) {
        case msgUnitData: unitDataInd(msg); break;
        case msgConnectReq: connectInd(context, msg); break;
        case msgConnectConf: connectConf(context, msg); break;
        case msgDiscReq: discInd(context, msg); break;
        case msgDiscConf: discConf(context, msg); break;
        case msgHeartBeat: heartBeatInd(context, msg); break;
        case msgData: dataInd(context, msg); break;
        default: showUnknownTypeBox(msg.DataType); break;
    }
}

// The event takes the message's data.
void TickDispatcher::unitDataInd(clsMsg& msg) { state_.context.raise(unitDataArrival(std::move(msg.data))); }

void TickDispatcher::showUnknownTypeBox(std::int32_t type) {
    // Any sender could raise boxes at will; one at a time is enough.
    if (messageBoxOpen_) {
        state_.trace.traceDropped(traceLine::messageOfType(type), u"a message box is already open");
        return;
    }
    FlagScope open(messageBoxOpen_);
    state_.platform.messageBox(unknownTypeText, messageBoxCaption);
}

}  // namespace kvos
