// The dispatch of received messages: each queued item decoded and handed to
// the handler of its type, with the events going to the thread's active
// control. The ticks and the prompt wake-ups of every control of the thread
// run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connection_context.h"
#include "message/clsMsg.h"
#include "transport/FiFo.h"

namespace kvos {

class TickDispatcher {
public:
    static constexpr std::u16string_view unknownTypeText = u"uctrlKVOS::Timer_Timer: Oops!";
    static constexpr std::u16string_view messageBoxCaption = u"kvos";

    // `hasActiveControl` tells whether anyone would handle a message now.
    TickDispatcher(FiFo& rxQueue, const ConnectionContext& context, Platform& platform,
                   std::function<bool()> hasActiveControl)
        : rxQueue_(rxQueue), context_(context), platform_(platform), hasActiveControl_(std::move(hasActiveControl)) {}

    // The items queued when it starts, oldest first. Items that arrive
    // meanwhile wait for the next dispatch; a nested one (from a message box
    // or a host's message loop) may take counted items, and this one then
    // stops when the queue runs dry.
    void dispatchReceived();

private:
    void dispatch(const QueueItem& item);
    void dispatchMessage(clsMsg& msg);
    void unitDataInd(std::u16string data);
    void showUnknownTypeBox(std::int32_t type);

    FiFo& rxQueue_;
    const ConnectionContext& context_;
    Platform& platform_;
    std::function<bool()> hasActiveControl_;
    bool messageBoxOpen_ = false;
};

}  // namespace kvos
