// Heartbeat supervision: every pass sends a heartbeat on each quiet
// established connection and gives up a connection after six passes in a row
// in which nothing arrived for it.
#include <exception>
#include <limits>

#include "connection/clsConnections.h"
#include "connection/connection_state.h"
#include "control/uctrlKVOS.h"
#include "platform/error.h"
#include "trace/trace.h"
#include "trace/trace_lines.h"
#include "transport/sending.h"

namespace kvos {

namespace {

constexpr std::int16_t HBticksMax = 5;

class Supervision {
public:
    Supervision(ModWM& state, uctrlKVOS& control) : state_(state), control_(control) {}

    void pass(clsConnection& con) {
        trace([&] { return traceLine::heartBeatStatus(con.LocalConId, con.State, con.HBmsgRec, con.HBmsgSend, con.HBticks); });
        if (con.State == stateIdle) return;
        checkReceived(con);
        checkSent(con);
        con.HBmsgRec = 0;
        con.HBmsgSend = 0;
    }

private:
    void checkReceived(clsConnection& con) {
        if (con.HBmsgRec != 0) {
            con.HBticks = 0;
            return;
        }
        if (con.HBticks == std::numeric_limits<std::int16_t>::max()) throw Error::overflow();
        if (++con.HBticks <= HBticksMax) return;
        control_.discReq(con, {});
        con.State = stateIdle;
        control_.raiseConnectionClosed(con.LocalConId, reasonHeartBeatLost, {});
    }

    void checkSent(clsConnection& con) {
        if (con.State != stateConnected || con.HBmsgSend != 0) return;
        clsMsg msg;
        msg.setFromConnection(con);
        msg.DataType = msgHeartBeat;
        const std::int32_t result = sendMsg(state_, msg);
        if (result == 0) {
            trace([&] { return traceLine::heartBeatSent(state_.localName, con.LocalConId); });
            return;
        }
        con.State = stateIdle;
        control_.raiseConnectionClosed(msg.LocalConId, reasonHeartBeatLost, {});
        trace([&] { return traceLine::heartBeatSendFailed(state_.localName, con.LocalConId, result); });
    }

    // Tracing may be switched by host code run from an event of this pass.
    template <typename Line>
    void trace(Line line) {
        if (state_.traceOn) writeTrace(state_, line());
    }

    ModWM& state_;
    uctrlKVOS& control_;
};

}  // namespace

void clsConnections::HeartBeat() {
    if (!owner_) return;
    const auto control = owner_->activeControl();
    if (!control) return;
    Supervision supervision(*owner_, *control);
    // By position: host code run from connectionClosed may add records.
    for (std::size_t index = 0; index < order_.size(); ++index) {
        const auto con = order_[index];
        try {
            supervision.pass(*con);
        } catch (const std::exception& failure) {
            traceDropped(*owner_, u"heartbeat pass for connection " + decimal(con->LocalConId),
                         describeFailure(failure));
        }
    }
}

void uctrlKVOS::heartBeatInd(const clsMsg& msg) {
    if (!state_->connections.Exist(msg.LocalConId)) {
        if (state_->traceOn)
            writeTrace(*state_, traceLine::heartBeatForUnknownConnection(state_->localName, msg.LocalConId));
        return;
    }
    const auto record = recordFromPeer(msg);
    if (!record) return;
    record->incMsgRec();
    if (state_->traceOn) writeTrace(*state_, traceLine::heartBeatReceived(state_->localName, record->LocalConId));
}

}  // namespace kvos
