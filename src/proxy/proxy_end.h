// A proxy end: the local peer behind a window of the bridge, with no program
// behind it. Programs on this desk address the window by its title as they
// address any kvos host; the proxy end takes what they send inside the
// window's procedure, runs the connection procedures on a registry of its
// own, and hands to the far side what must travel, as FarMessages. The far
// side answers each synchronously, and the answer is the sender's.
//
// One window serves both directions: programs here may open connections to
// it (the far side is told and accepts or closes), and the far side may open
// connections from it to a program here (farOpen). Heartbeats stay on this
// desk: the proxy end sends and supervises them as a control does.
//
// Nothing is sent locally inside the window procedure: a send asked for
// there (a disconnect confirm, or a call of the far side back from offer)
// waits in an outbox that the thread's loop empties, and every later send
// queues behind it, so the local program gets them in the order asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection/clsConnections.h"
#include "connection/connection_context.h"
#include "host/events.h"
#include "platform/platform.h"
#include "proxy/far_side.h"
#include "trace/trace.h"
#include "transport/sending.h"

namespace kvos {

class ProxyEnd final : public WindowHook, private uctrlKVOSEvents {
public:
    // The heartbeat period a control keeps: one pass a second.
    static constexpr std::chrono::milliseconds heartBeatPeriod{1000};
    // How often the timer looks whether a pass is due and the outbox is empty.
    static constexpr std::chrono::milliseconds timerInterval{100};
    // Ids of connections the far side opens from this window: above those a
    // control hands out to incoming requests (99 down to 0), so the two
    // never meet.
    static constexpr std::int32_t firstOutgoingId = 100;

    // Takes the window over; hooked() says whether the window allowed it.
    // The window and its title are the caller's; the proxy end gives the
    // window back when it goes, unless the window went first.
    ProxyEnd(Platform& platform, Hwnd window, std::u16string title, FarSide& farSide);
    ~ProxyEnd() override;
    ProxyEnd(const ProxyEnd&) = delete;
    ProxyEnd& operator=(const ProxyEnd&) = delete;

    bool hooked() const { return hooked_; }
    Hwnd window() const { return local_.hostHwnd; }
    const std::u16string& title() const { return local_.localName; }
    clsConnections& connections() { return connections_; }
    TraceLog& trace() { return trace_; }

    // Calls of the far side, by the proxy's id of the connection; each
    // answers the core's result code (a send deferred to the loop, 0).
    // The far program accepted a connection a local program opened.
    std::int32_t farAccept(std::int32_t conId, std::u16string_view data = {});
    std::int32_t farData(std::int32_t conId, std::u16string_view data);
    // The far program closed: the local program sees reason 2.
    std::int32_t farClose(std::int32_t conId, std::u16string_view data = {});
    // The far program, its bridge or the broker is lost for this connection,
    // or for every one: the proxy end forgets them and refuses what their
    // local programs still send on them, as a peer whose window is gone
    // does, so each local program ends its connection with reason 3 at its
    // next heartbeat pass (or, if it sends on every pass, at its sixth
    // silent one).
    void farLost(std::int32_t conId);
    void farSideLost();

    // A far program opens a connection from this window to the local
    // window titled `destination`; the proxy picks the id.
    struct Opened {
        std::int32_t result = resOk;
        std::int32_t conId = 0;
    };
    Opened farOpen(std::u16string_view destination, std::u16string_view data = {});
    // The id the next farOpen takes: the far side may record it first, since
    // the local program may answer before farOpen returns.
    std::int32_t nextOutgoingId() const;

    // Whether any connection is open, opening or closing, or a send still
    // waits in the outbox: a window whose proxy end is not in use may go.
    bool inUse() const;

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override;

    // The timer's work, public so that a caller with a loop of its own can
    // drive it: the outbox emptied, then a heartbeat pass when one is due.
    void onTimer();

private:
    class DeferringSender;

    // A received WM_COPYDATA; the answer the sender gets (0 when the far
    // side took it or it needed nothing of the far side).
    LResult receive(const CopyDataView& copyData, std::uintptr_t wParam);
    LResult receiveConnectionMessage(std::int32_t type, std::u16string_view text);
    void dispatch(clsMsg& msg);
    bool isForLostConnection(const clsMsg& msg) const;
    void forget(clsConnection& con);
    void forgetLostOf(const clsConnection& con);
    void pruneLost();

    // The events of the procedures, turned into FarMessages.
    void raise(const Event& event) override;
    FarAnswer offer(FarMessage message);
    FarMessage aboutConnection(FarMessageKind kind, std::int32_t conId) const;

    void postFlush();
    void flushOutbox();

    Platform& platform_;
    FarSide& farSide_;
    LocalEnd local_;
    TraceLog trace_;
    clsConnections connections_;
    MessageSender wire_;
    std::unique_ptr<DeferringSender> sender_;
    ConnectionContext context_;
    std::unique_ptr<Timer> timer_;
    std::chrono::milliseconds lastPass_;
    bool hooked_ = false;

    // Inside the window procedure, the far side's answer to what it was
    // offered there; nesting counts, since the far side may call back.
    int windowProcDepth_ = 0;
    FarAnswer answer_ = FarAnswer::accepted;

    // Connections the far side closed or lost: their close is not offered
    // back to it.
    std::vector<std::int32_t> closedByFar_;
    // The records of lost connections as they were, whose peers' messages
    // are refused for a while.
    struct LostConnection {
        clsConnection record;
        std::chrono::milliseconds since;
    };
    std::vector<LostConnection> lost_;

    std::deque<clsMsg> outbox_;
    bool flushPosted_ = false;
    // Posted flushes hold it weakly: one that runs after the proxy end went
    // does nothing.
    std::shared_ptr<ProxyEnd*> self_;
};

}  // namespace kvos
