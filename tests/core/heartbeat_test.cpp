// Heartbeat supervision: heartbeats on quiet connections, loss after six
// silent passes, failed heartbeat sends, the pass's trace lines, and host code
// run from connectionClosed in the middle of a pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;

std::size_t heartbeatsTo(const sim::SimDesktop& desktop, Hwnd window) {
    std::size_t n = 0;
    for (const auto& envelope : desktop.deliveredCopyData())
        if (envelope.dwData == 8u && envelope.destination == window) ++n;
    return n;
}

std::u16string logOf(const Host& host) { return u"Msg" + host.name + u"20240105_0905.log"; }

TEST(HeartBeat, QuietConnectionIsKeptByOneHeartbeatPerPassEachWay) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    constexpr int passes = 20;
    for (int pass = 1; pass <= passes; ++pass) {
        alpha.tickToPass();
        beta.tickToPass();
        ASSERT_EQ(alpha.sink.take(), Events{}) << "pass " << pass;
        ASSERT_EQ(beta.sink.take(), Events{}) << "pass " << pass;
    }
    // The first pass on each side follows the handshake message just sent.
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), passes - 1u);
    EXPECT_EQ(heartbeatsTo(desktop, alpha.hwnd), passes - 1u);
    EXPECT_EQ(alpha.record(5).MsgSend, passes);
    EXPECT_EQ(alpha.record(5).State, stateConnected);
    EXPECT_EQ(beta.record(99).State, stateConnected);
    EXPECT_EQ(alpha.record(5).HBticks, 0);
    EXPECT_EQ(beta.record(99).HBticks, 0);
}

TEST(HeartBeat, DataOnEveryPassTakesThePlaceOfHeartbeats) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    constexpr int passes = 10;
    for (int pass = 1; pass <= passes; ++pass) {
        ASSERT_EQ(alpha.control->sendData(5, u"beat"), resOk);
        alpha.tickToPass();
        beta.tickToPass();
    }
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), 0u);
    EXPECT_EQ(heartbeatsTo(desktop, alpha.hwnd), passes - 1u);  // beta only receives
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(beta.sink.take(), Events(passes, dataArrival(99, u"beat")));
    EXPECT_EQ(beta.record(99).HBticks, 0);
    EXPECT_EQ(beta.record(99).State, stateConnected);
}

TEST(HeartBeat, SixthSilentPassClosesAfterAskingThePeerToClose) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    const clsConnection& record = alpha.record(5);
    // Beta never ticks: alpha's heartbeats pile up in its queue unanswered.
    // The first pass still counts the connect confirm.
    for (int pass = 1; pass <= 6; ++pass) {
        alpha.tickToPass();
        ASSERT_EQ(record.HBticks, pass - 1) << "pass " << pass;
        ASSERT_EQ(record.State, stateConnected) << "pass " << pass;
        ASSERT_EQ(alpha.sink.take(), Events{}) << "pass " << pass;
    }
    alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 3, u"")});
    EXPECT_EQ(record.State, stateIdle);
    EXPECT_EQ(record.HBmsgRec, 0);
    EXPECT_EQ(record.HBmsgSend, 0);  // the request of this pass is not carried over
    const auto& request = desktop.deliveredCopyData().back();
    EXPECT_EQ(request.destination, beta.hwnd);
    EXPECT_EQ(request.dwData, 5u);
    EXPECT_EQ(request.bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 99) + '\0');
    // Request, heartbeats on passes 2 to 6, disconnect request.
    EXPECT_EQ(record.MsgSend, 7);
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), 5u);

    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 2, u"")});
    // Beta's confirm finds the record idle: the close was reported once.
    alpha.control->Trace(1);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(alpha.record(5).State, stateIdle);
    EXPECT_NE(logLines(desktop, logOf(alpha)).back().find("dropped message of type 6 for connection 5"),
              std::string::npos);
}

// A host retries sendData to a peer whose window has gone; every call is
// counted, and in the period before the sixth silent pass it reaches the
// send counter's limit, so the disconnect request of the loss cannot be sent.
TEST(HeartBeat, ALossEndsTheConnectionWhateverTheCounters) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(establish(alpha, 6, gamma), 99);
    desktop.destroyWindow(beta.hwnd);
    const clsConnection& record = alpha.record(5);
    for (int pass = 1; pass <= 6; ++pass) {
        ASSERT_EQ(alpha.control->sendData(5, u"retry"), resNoDestination);
        alpha.tickToPass();
        gamma.tick(100);
    }
    ASSERT_EQ(record.HBticks, 5);
    while (record.HBmsgSend < std::numeric_limits<std::int16_t>::max())
        ASSERT_EQ(alpha.control->sendData(5, u"retry"), resNoDestination);
    alpha.tickToPass();

    EXPECT_EQ(alpha.sink.take(), Events{closed(5, reasonHeartBeatLost)});
    EXPECT_EQ(record.State, stateIdle);
    EXPECT_EQ(record.HBmsgSend, 0);
    EXPECT_EQ(record.HBmsgRec, 0);
    EXPECT_EQ(alpha.control->sendData(5, u"once more"), resNoDestination) << "not an overflow";
    // The pass went on with gamma's connection, which stays up.
    alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(alpha.record(6).State, stateConnected);
}

TEST(HeartBeat, UnansweredConnectRequestIsGivenUpOnBothSides) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    beta.tick();
    ASSERT_EQ(beta.sink.take(), Events{connectionRequest(99)});  // never accepted

    for (int pass = 1; pass <= 5; ++pass) {
        alpha.tickToPass();
        ASSERT_EQ(alpha.record(5).HBticks, pass) << "pass " << pass;
        ASSERT_EQ(alpha.sink.take(), Events{}) << "pass " << pass;
    }
    alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 3, u"")});
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), 0u);  // none in state 3
    // Alpha never learned beta's id: its request goes to beta's id 0.
    EXPECT_EQ(desktop.deliveredCopyData().back().bytes,
              messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 0) + '\0');

    // So beta gives up on its own: its first pass counts the request.
    for (int pass = 1; pass <= 6; ++pass) {
        beta.tickToPass();
        ASSERT_EQ(beta.sink.take(), Events{}) << "pass " << pass;
        ASSERT_EQ(beta.record(99).State, stateConnectReceived) << "pass " << pass;
    }
    beta.tickToPass();
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 3, u"")});
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 2, u"")});
}

TEST(HeartBeat, TraceLinesOfAPass) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    auto idle = beta.connections().Add(7);
    idle->HBmsgRec = 3;
    idle->HBmsgSend = 2;
    beta.control->Trace(1);

    alpha.tickToPass();  // sends no heartbeat: the handshake was sent since
    beta.tickToPass();
    alpha.tickToPass();
    beta.tickToPass();
    EXPECT_EQ(logLines(desktop, logOf(beta)), (std::vector<std::string>{
                                                  "09:05:07 HeartBeat: con:99 state:7 HBmsgRec:1 HBmsgSend:1 HBticks:0",
                                                  "09:05:07 HeartBeat: con:7 state:0 HBmsgRec:3 HBmsgSend:2 HBticks:0",
                                                  "09:05:07 Beta HeartBeat received for connection 99",
                                                  "09:05:07 HeartBeat: con:99 state:7 HBmsgRec:1 HBmsgSend:0 HBticks:0",
                                                  "09:05:07 Beta HeartBeat send for connection 99",
                                                  "09:05:07 HeartBeat: con:7 state:0 HBmsgRec:3 HBmsgSend:2 HBticks:0",
                                              }));
    EXPECT_TRUE(logLines(desktop, logOf(alpha)).empty());
    // An idle record is not reset by the pass.
    EXPECT_EQ(idle->HBmsgRec, 3);
    EXPECT_EQ(idle->HBmsgSend, 2);

    // A heartbeat for a record gone idle is counted and nothing else.
    beta.record(99).State = stateIdle;
    const auto received = beta.record(99).MsgReceived;
    alpha.tickToPass();
    beta.tick();
    EXPECT_EQ(beta.record(99).MsgReceived, received + 1);
    EXPECT_EQ(beta.record(99).HBmsgRec, 1);
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(beta.sink.take(), Events{});
    EXPECT_EQ(logLines(desktop, logOf(beta)).back(), "09:05:07 Beta HeartBeat received for connection 99");
}

TEST(HeartBeat, FailedHeartbeatSendClosesAtOnceWithoutARequest) {
    struct Case {
        const char* what;
        bool hang;  // otherwise the window is destroyed
        std::int32_t result;
    };
    for (const Case& c : {Case{"hung peer", true, resRejected}, Case{"vanished peer", false, resNoDestination}}) {
        SCOPED_TRACE(c.what);
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        ASSERT_EQ(establish(alpha, 5, beta), 99);
        alpha.control->Trace(1);
        alpha.tickToPass();
        if (c.hang) {
            desktop.setHung(beta.hwnd, true);
        } else {
            desktop.destroyWindow(beta.hwnd);
        }
        std::optional<std::size_t> linesAtEvent;
        alpha.sink.onEvent = [&](const Event&) { linesAtEvent = logLines(desktop, logOf(alpha)).size(); };

        alpha.tickToPass();
        EXPECT_EQ(alpha.sink.take(), Events{closed(5, 3, u"")});
        const clsConnection& record = alpha.record(5);
        EXPECT_EQ(record.State, stateIdle);
        EXPECT_EQ(record.MsgSend, 2);  // the heartbeat; no disconnect request
        EXPECT_EQ(record.HBmsgRec, 0);
        EXPECT_EQ(record.HBmsgSend, 0);
        const std::vector<std::string> expected{
            "09:05:07 HeartBeat: con:5 state:7 HBmsgRec:1 HBmsgSend:1 HBticks:0",
            "09:05:07 HeartBeat: con:5 state:7 HBmsgRec:0 HBmsgSend:0 HBticks:0",
            "09:05:07 Alpha HeartBeat send FAILED for connection 5 reason: " + std::to_string(c.result),
        };
        EXPECT_EQ(logLines(desktop, logOf(alpha)), expected);
        EXPECT_EQ(linesAtEvent, std::optional<std::size_t>(2));  // the event comes before the line
    }
}

TEST(HeartBeat, HeartbeatForAnUnknownIdIsOnlyTraced) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    beta.control->Trace(1);
    deliverText(desktop, beta.hwnd, 8, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 42));
    const auto sent = desktop.deliveredCopyData().size();
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{});
    EXPECT_EQ(beta.connections().Count(), 1);
    EXPECT_EQ(beta.record(99).MsgReceived, 1);
    EXPECT_EQ(desktop.deliveredCopyData().size(), sent);
    EXPECT_EQ(logLines(desktop, logOf(beta)),
              std::vector<std::string>{"09:05:07 Beta ERROR: HeartBeat received for non existant connection 42"});
}

TEST(HeartBeat, HostMayOpenAConnectionFromConnectionClosedDuringAPass) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(establish(alpha, 6, gamma), 99);
    std::optional<std::int32_t> reopened;
    alpha.sink.onEvent = [&](const Event& event) {
        if (event == closed(5, 3)) reopened = alpha.control->openConnection(5, u"Gamma", u"again");
    };
    // Beta is silent; gamma answers. Alpha's seventh pass gives record 5 up.
    for (int pass = 1; pass <= 6; ++pass) {
        alpha.tickToPass();
        gamma.tickToPass();
    }
    ASSERT_FALSE(reopened);
    const auto heartbeatsToGamma = heartbeatsTo(desktop, gamma.hwnd);
    alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 3)});
    EXPECT_EQ(reopened, std::optional<std::int32_t>(resOk));
    EXPECT_EQ(alpha.record(5).State, stateConnectSent);
    EXPECT_EQ(alpha.record(5).RemoteHwnd, gamma.hwnd);
    // The pass went on to record 6.
    EXPECT_EQ(heartbeatsTo(desktop, gamma.hwnd), heartbeatsToGamma + 1);
    EXPECT_EQ(alpha.record(6).State, stateConnected);

    gamma.tick();
    EXPECT_EQ(gamma.sink.take(), Events{connectionRequest(98, u"again")});
    ASSERT_EQ(gamma.control->Accept(98), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(5)});
}

TEST(HeartBeat, FailureOnOneRecordSparesTheOthers) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(establish(alpha, 6, gamma), 99);
    alpha.tickToPass();  // no heartbeat due yet
    alpha.record(5).MsgSend = std::numeric_limits<std::int32_t>::max();
    alpha.control->Trace(1);

    alpha.tickToPass();
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), 0u);
    EXPECT_EQ(heartbeatsTo(desktop, gamma.hwnd), 1u);
    EXPECT_EQ(alpha.record(6).State, stateConnected);
    EXPECT_EQ(alpha.sink.take(), Events{});
    const auto lines = logLines(desktop, logOf(alpha));
    ASSERT_EQ(lines.size(), 4u);  // T1 for 5, the drop, T1 and T2 for 6
    EXPECT_NE(lines[1].find("heartbeat pass for connection 5"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[3], "09:05:07 Alpha HeartBeat send for connection 6");
}

}  // namespace

// A dispatch nested in an event handler runs the pass that is due; the
// handler then releases the control whose dispatch it runs in. The outer
// dispatch must not run the pass a second time.
TEST(HeartBeat, APassRunsOncePerPeriodWhenTheDispatchingControlIsReleasedAfterANestedPass) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    alpha.tickToPass();  // clears the handshake's counts
    RecordingSink newerSink;
    auto newer = uctrlKVOS::create(alpha.thread, &newerSink);
    newerSink.onEvent = [&](const Event& event) {
        if (event != unitData(u"first")) return;
        deliverText(desktop, alpha.hwnd, 0, "second");
        alpha.thread.pumpMessages();
        newer.reset();
    };
    desktop.clearDeliveredCopyData();
    alpha.thread.advanceClock(uctrlKVOS::heartBeatPeriod);

    deliverText(desktop, alpha.hwnd, 0, "first");
    alpha.thread.pumpMessages();
    ASSERT_EQ(newer, nullptr);
    EXPECT_EQ(newerSink.events, (Events{unitData(u"first"), unitData(u"second")}));
    EXPECT_EQ(heartbeatsTo(desktop, beta.hwnd), 1u);
    EXPECT_EQ(alpha.record(5).HBticks, 1);
}
