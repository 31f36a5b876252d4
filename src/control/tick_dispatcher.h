// The dispatch of received messages: each queued item decoded and handed to
// the handler of its type, with the events going to the thread's active
// control. The ticks and the prompt wake-ups of every control of the thread
// run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "message/clsMsg.h"
#include "transport/FiFo.h"

namespace kvos {

class ModWM;

class TickDispatcher {
public:
    static constexpr std::u16string_view unknownTypeText = u"uctrlKVOS::Timer_Timer: Oops!";
    static constexpr std::u16string_view messageBoxCaption = u"kvos";

    // The queue, the connection procedures' context and the platform are
    // the thread state's, which also says whether a control would handle a
    // message now.
    explicit TickDispatcher(ModWM& state) : state_(state) {}

    // The items queued when it starts, oldest first. Items that arrive
    // meanwhile wait for the next dispatch; a nested one (from a message box
    // or a host's message loop) may take counted items, and this one then
    // stops when the queue runs dry. It also stops once no control is left on
    // the thread, leaving the rest queued.
    void dispatchReceived();

private:
    void dispatch(const QueueItem& item);
    void dispatchMessage(clsMsg& msg);
    void unitDataInd(clsMsg& msg);
    void showUnknownTypeBox(std::int32_t type);

    ModWM& state_;
    bool messageBoxOpen_ = false;
};

}  // namespace kvos
