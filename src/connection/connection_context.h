// What the connection procedures work with, handed down by the control that
// runs them: the thread's registry and local end, a sender, the trace log and
// the sink that the procedures raise events through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/clsConnections.h"
#include "host/events.h"
#include "message/clsMsg.h"
#include "platform/platform.h"
#include "trace/trace.h"

namespace kvos {

// The thread's own end of every connection, as init sets it.
struct LocalEnd {
    Hwnd hostHwnd = 0;  // 0 before init
    std::u16string localName;
};

// The narrow sender the procedures need: finding a window, and sendMsg.
class ConnectionSender {
public:
    virtual ~ConnectionSender() = default;
    // 0 when no window has the title.
    virtual Hwnd findWindow(std::u16string_view title) = 0;
    // Counts the message on `con` and delivers it to the window it names;
    // returns a result code.
    virtual std::int32_t sendMsg(clsMsg& msg, clsConnection& con) = 0;
};

struct ConnectionContext {
    clsConnections& connections;
    const LocalEnd& local;
    ConnectionSender& sender;
    TraceLog& trace;
    // Where the events go; the control layer routes each to the control that
    // is active when it is raised.
    uctrlKVOSEvents& events;

    void raise(const Event& event) const { events.raise(event); }

    // The record a received message names, if it exists and the message
    // comes from its peer; otherwise null, with the drop traced.
    std::shared_ptr<clsConnection> recordFromPeer(const clsMsg& msg) const;
};

}  // namespace kvos
