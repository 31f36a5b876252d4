/*
 * Judges each connection by the messages counted since the last pass: what arrived shows that the
 * peer is alive, what was sent decides whether a heartbeat is due. superviseConnection runs both
 * checks and then zeroes the two counts for the next interval. HBticks runs across passes and
 * counts the silent ones in a row. A lost peer or a failed heartbeat send makes the record idle
 * and raises connectionClosed.
 */
#include "connection/heartbeat.h"

#include <exception>
#include <limits>

#include "connection/release.h"
#include "platform/error.h"
#include "trace/trace_lines.h"

namespace kvos {

namespace {

constexpr std::int16_t HBticksMax = 5;

// Tracing may be switched by host code run from an event of this pass.
template <typename Line>
void trace(const ConnectionContext& context, Line line) {
    if (context.trace.on()) context.trace.writeTrace(line());
}

void checkReceived(const ConnectionContext& context, clsConnection& con) {
    if (con.HBmsgRec != 0) {
        con.HBticks = 0;
        return;
    }
    if (con.HBticks == std::numeric_limits<std::int16_t>::max()) throw Error::overflow();
    // Silent passes one to five raise HBticks to 5 and return; the sixth makes it 6 and goes on to
    // close the connection.
    if (++con.HBticks <= HBticksMax) return;
    // The loss ends the connection whatever becomes of the request: a send
    // that cannot even be counted must not leave the record waiting for good.
    try {
        discReq(context, con, {});
    } catch (const std::exception& failure) {
        context.trace.traceDropped(u"disconnect request for connection " + decimal(con.LocalConId),
                                   describeFailure(failure));
    }
    // Replaces the stateDiscSent that discReq set, so a late confirm from the peer is dropped by
    // discConf and the close is not reported twice.
    con.State = stateIdle;
    context.raise(connectionClosed(con.LocalConId, reasonHeartBeatLost));
}

void checkSent(const ConnectionContext& context, clsConnection& con) {
    // Whatever else was sent since the last pass shows the peer that this side is alive, so a
    // heartbeat is needed only at a count of zero.
    if (con.State != stateConnected || con.HBmsgSend != 0) return;
    clsMsg msg = con.message(msgHeartBeat);
    const std::int32_t result = context.sender.sendMsg(msg, con);
    if (result == 0) {
        trace(context, [&] { return traceLine::heartBeatSent(context.local.localName, con.LocalConId); });
        return;
    }
    con.State = stateIdle;
    context.raise(connectionClosed(msg.LocalConId, reasonHeartBeatLost));
    trace(context, [&] { return traceLine::heartBeatSendFailed(context.local.localName, con.LocalConId, result); });
}

}  // namespace

void superviseConnection(const ConnectionContext& context, clsConnection& con) {
    trace(context, [&] {
        return traceLine::heartBeatStatus(con.LocalConId, con.State, con.HBmsgRec, con.HBmsgSend, con.HBticks);
    });
    if (con.State == stateIdle) return;
    checkReceived(context, con);
    checkSent(context, con);
    // Must follow both checks, which read these counts. It also removes the heartbeat just sent
    // from HBmsgSend; left at 1, it would suppress the next one.
    con.HBmsgRec = 0;
    con.HBmsgSend = 0;
}

void heartBeatInd(const ConnectionContext& context, const clsMsg& msg) {
    const LocalEnd& local = context.local;
    // Tested ahead of recordFromPeer, which returns null for an unknown id without tracing it.
    if (!context.connections.Exist(msg.LocalConId)) {
        trace(context, [&] { return traceLine::heartBeatForUnknownConnection(local.localName, msg.LocalConId); });
        return;
    }
    const auto record = context.recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    trace(context, [&] { return traceLine::heartBeatReceived(local.localName, record->LocalConId); });
}

}  // namespace kvos
