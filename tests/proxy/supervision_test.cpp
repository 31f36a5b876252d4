// Heartbeats through a proxy end stay on this desk: the proxy end keeps a
// quiet connection alive with the local program, gives up one whose program
// fell silent (and tells the far side), and turns the loss of the far side
// into reason 3 at the local program.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "proxy_harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;
using Offered = std::vector<FarMessage>;
using Kind = FarMessageKind;

constexpr int ticksPerPass = 100;

// Both sides' loops for one heartbeat period each.
void onePass(Host& alpha, ProxyHost& proxy) {
    alpha.tickToPass();
    proxy.tick(ticksPerPass);
}

TEST(ProxyHeartBeat, AQuietConnectionIsKeptByHeartbeatsBothWaysAndNothingTravels) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    constexpr int passes = 20;
    for (int pass = 1; pass <= passes; ++pass) {
        onePass(alpha, beta);
        ASSERT_EQ(alpha.sink.take(), Events{}) << "pass " << pass;
    }
    EXPECT_EQ(beta.far.take(), Offered{}) << "heartbeats stay on this desk";
    EXPECT_GE(copyDataTo(desktop, alpha.hwnd, msgHeartBeat), passes - 2u);
    EXPECT_GE(copyDataTo(desktop, beta.hwnd, msgHeartBeat), passes - 2u);
    EXPECT_EQ(beta.record(99).State, stateConnected);
    EXPECT_EQ(beta.record(99).HBticks, 0);
}

TEST(ProxyHeartBeat, ALocalProgramThatFallsSilentIsGivenUpAndTheFarSideTold) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    // Alpha's loop never runs again.
    int passes = 0;
    while (beta.far.offered.empty() && passes < 10) {
        beta.tick(ticksPerPass);
        ++passes;
    }
    EXPECT_GE(passes, 6);
    EXPECT_LE(passes, 7);
    EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::closed, beta, 99, alpha, 7, {}, reasonHeartBeatLost)});
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(copyDataTo(desktop, alpha.hwnd, msgDiscReq), 1u) << "asked to close, as a control does";
}

TEST(ProxyHeartBeat, ARequestTheFarProgramNeverAcceptsIsGivenUpByTheOpenerAndTheProxy) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta"), resOk);
    beta.far.take();
    for (int pass = 0; pass < 8; ++pass) onePass(alpha, beta);
    // As between two controls: the opener gives up first, and its request to
    // close names the proxy's id 0, since no confirm told it 99; the proxy
    // gives up on its own a pass later, and its request to close is reported
    // on the opener's idle record.
    EXPECT_EQ(alpha.sink.take(), (Events{closed(7, reasonHeartBeatLost), closed(7, reasonRemoteClose)}));
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::closed, beta, 99, alpha, 7, {}, reasonHeartBeatLost)});
}

TEST(ProxyFarLoss, TheFarSideLostEndsEveryConnectionWithReason3AtTheLocalProgram) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    ASSERT_EQ(openThroughProxy(alpha, 8, beta), 98);
    onePass(alpha, beta);
    beta.end->farSideLost();
    // The next heartbeat each connection sends finds no peer.
    onePass(alpha, beta);
    onePass(alpha, beta);
    EXPECT_EQ(alpha.sink.take(), (Events{closed(7, reasonHeartBeatLost), closed(8, reasonHeartBeatLost)}));
    EXPECT_EQ(beta.far.take(), Offered{}) << "nothing is offered back to a far side that is lost";
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(beta.record(98).State, stateIdle);
    // The program may open again at once, through the same proxy.
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    onePass(alpha, beta);
    EXPECT_EQ(alpha.sink.take(), Events{});
}

TEST(ProxyFarLoss, AProgramThatSendsOnEveryPassIsRefusedAndEndsWithReason3) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    beta.end->farLost(99);
    int passes = 0;
    while (alpha.sink.events.empty() && passes < 10) {
        // Its data counts as sent, so it sends no heartbeat: only the
        // silence of the proxy ends it.
        EXPECT_EQ(alpha.control->sendData(7, u"still there?"), resRejected) << "pass " << passes;
        onePass(alpha, beta);
        ++passes;
    }
    EXPECT_LE(passes, 7);
    EXPECT_EQ(alpha.sink.take(), Events{closed(7, reasonHeartBeatLost)});
    EXPECT_EQ(beta.far.take(), Offered{});
}

TEST(ProxyFarLoss, OneLostConnectionLeavesTheOthers) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    ASSERT_EQ(openThroughProxy(alpha, 8, beta), 98);
    beta.end->farLost(99);
    beta.end->farLost(42);  // no such connection
    for (int pass = 0; pass < 8; ++pass) onePass(alpha, beta);
    EXPECT_EQ(alpha.sink.take(), Events{closed(7, reasonHeartBeatLost)});
    EXPECT_EQ(beta.record(98).State, stateConnected);
    EXPECT_EQ(alpha.control->sendData(8, u"fine"), resOk);
    EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::data, beta, 98, alpha, 8, u"fine")});
}

TEST(ProxyFarLoss, AFarOpenedConnectionLostEndsWithReason3AtTheLocalProgram) {
    sim::SimDesktop desktop;
    Host beta(desktop, u"Beta");
    ProxyHost alpha(desktop, u"Alpha@deskA");
    ASSERT_EQ(alpha.end->farOpen(u"Beta").result, resOk);
    beta.tick();
    ASSERT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    ASSERT_EQ(beta.control->Accept(99), resOk);
    alpha.far.take();
    alpha.end->farSideLost();
    for (int pass = 0; pass < 2; ++pass) onePass(beta, alpha);
    EXPECT_EQ(beta.sink.take(), Events{closed(99, reasonHeartBeatLost)});
    EXPECT_EQ(alpha.far.take(), Offered{});
}

}  // namespace
