// Connections through a proxy end: opened by a local program and accepted or
// refused by the far side, data both ways in the order sent, closes from
// either side, and connections the far side opens from a stand-in window to
// a program here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "proxy/stand_in.h"
#include "proxy_harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;
using Offered = std::vector<FarMessage>;
using Kind = FarMessageKind;

// Incoming connections at a proxy start at id 99, while 7 is alpha's own id for the same
// connection. What is offered to the far side names both, the proxy's as conId and the program's
// as peerConId.
TEST(ProxyConnection, OpenedHereAcceptedThereCarriesDataBothWaysInOrderWithUnitData) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta", u"hello"), resOk);
    // No tick comes before this check: the request is offered to the far side while openConnection
    // is still running.
    EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::connectRequest, beta, 99, alpha, 7, u"hello")});
    EXPECT_EQ(beta.record(99).State, stateConnectReceived);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{}) << "nothing before the far program accepts";

    // Called from outside the proxy's window procedure with nothing queued, the accept goes out at
    // once, so alpha's tick is enough and beta's loop need not run.
    ASSERT_EQ(beta.end->farAccept(99, u"welcome"), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(7, u"welcome")});

    std::u16string unit = u"between";
    EXPECT_EQ(alpha.control->sendData(7, u"one"), resOk);
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", unit), resOk);
    EXPECT_EQ(alpha.control->sendData(7, u"two|three"), resOk);
    // Unit data belongs to no connection, yet it must keep its place between the two sends. The
    // bar in the last text is also the separator of the message format and has to arrive as plain
    // data.
    EXPECT_EQ(beta.far.take(), (Offered{farAbout(Kind::data, beta, 99, alpha, 7, u"one"),
                                        farUnitData(u"Beta", alpha.hwnd, u"Alpha", u"between"),
                                        farAbout(Kind::data, beta, 99, alpha, 7, u"two|three")}));

    // Two sends before a single tick of alpha: both must be kept and reported in order.
    EXPECT_EQ(beta.end->farData(99, u"back"), resOk);
    EXPECT_EQ(beta.end->farData(99, u"again"), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), (Events{dataArrival(7, u"back"), dataArrival(7, u"again")}));
}

TEST(ProxyConnection, TheFarSidesRefusalIsTheOpenersResultAndFreesTheProxysId) {
    // The opener gets the same result either way, so the two far answers share one set of checks.
    for (const FarAnswer answer : {FarAnswer::refused, FarAnswer::unreachable}) {
        SCOPED_TRACE(static_cast<int>(answer));
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha");
        ProxyHost beta(desktop, u"Beta");
        beta.far.answer = answer;
        EXPECT_EQ(alpha.control->openConnection(7, u"Beta"), resRejected);
        // The record stays in the collection as idle instead of being removed, which is what lets
        // the next request have id 99 again.
        EXPECT_EQ(beta.record(99).State, stateIdle);
        EXPECT_EQ(beta.end->farAccept(99), resWrongState) << "no request is left to accept";
        beta.far.answer = FarAnswer::accepted;
        // Drops the refused request, so that the next take() holds the second one alone.
        beta.far.take();
        // The id serves the next request.
        ASSERT_EQ(alpha.control->openConnection(8, u"Beta"), resOk);
        EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::connectRequest, beta, 99, alpha, 8)});
    }
}

TEST(ProxyConnection, ClosedByTheLocalProgramTheFarSideHearsReason2AndTheConfirmWaitsForTheLoop) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    // Opening the connection has already brought alpha its accept, so later counts are compared
    // with this one and not with zero.
    const std::size_t toAlpha = copyDataTo(desktop, alpha.hwnd);

    EXPECT_EQ(alpha.control->closeConnection(7, u"bye"), resOk);
    // The reason is told from the hearer's point of view: the far side gets reasonRemoteClose,
    // while alpha's own event below says reasonLocalClose.
    EXPECT_EQ(beta.far.take(), Offered{farAbout(Kind::closed, beta, 99, alpha, 7, u"bye", reasonRemoteClose)});
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(copyDataTo(desktop, alpha.hwnd), toAlpha) << "no send inside the window procedure";

    // Sends the queued confirm. Without it alpha's tick would find nothing to report.
    beta.thread.pumpMessages();
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{closed(7, reasonLocalClose)});
    // The confirm ends the exchange between proxy and program, so the far side is not told of the
    // close a second time.
    EXPECT_EQ(beta.far.take(), Offered{});
}

TEST(ProxyConnection, ClosedByTheFarProgramTheLocalOneHearsReason2AndNothingEchoes) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(openThroughProxy(alpha, 7, beta), 99);
    EXPECT_EQ(beta.end->farClose(99, u"done"), resOk);
    // The proxy's record waits in this state for alpha's confirm and turns idle when that arrives.
    EXPECT_EQ(beta.record(99).State, stateDiscSent);
    alpha.tick();  // alpha confirms from its tick
    EXPECT_EQ(alpha.sink.take(), Events{closed(7, reasonRemoteClose, u"done")});
    EXPECT_EQ(beta.record(99).State, stateIdle);
    EXPECT_EQ(beta.far.take(), Offered{}) << "the far side asked for this close";
    // A connection that has ended and an id that never had a record, 42 here, give the same
    // result.
    EXPECT_EQ(beta.end->farClose(99), resNoConnection);
    EXPECT_EQ(beta.end->farData(42, u"x"), resNoConnection);
}

TEST(ProxyConnection, AFarSideThatAnswersAtOnceIsHeardOnceTheLoopRuns) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    std::int32_t calledBack = -1;
    // Runs inside the proxy's window procedure while alpha is still in its own send. Sending back
    // from here would nest one send in another, so farAccept and farData queue their messages.
    beta.far.onOffer = [&](const FarMessage& m) {
        if (m.kind == Kind::connectRequest) calledBack = beta.end->farAccept(m.conId, u"at once");
        if (m.kind == Kind::data) beta.end->farData(m.conId, u"echo " + m.data);
    };
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta"), resOk);
    // The result means the accept was queued; the next check shows that nothing has reached alpha
    // yet.
    EXPECT_EQ(calledBack, resOk);
    EXPECT_EQ(copyDataTo(desktop, alpha.hwnd), 0u);
    EXPECT_EQ(beta.thread.postedCount(), 1u) << "one wake-up for the outbox";
    beta.thread.pumpMessages();
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(7, u"at once")});

    EXPECT_EQ(alpha.control->sendData(7, u"ping"), resOk);
    // The one message is the accept from the pump above; the echo of "ping" is still waiting.
    EXPECT_EQ(copyDataTo(desktop, alpha.hwnd), 1u);
    // Sent from outside the window procedure while the outbox holds the
    // echo: it queues behind it.
    EXPECT_EQ(beta.end->farData(99, u"later"), resOk);
    EXPECT_EQ(copyDataTo(desktop, alpha.hwnd), 1u);
    // The three are the accept, the echo and "later", though just the accept has been delivered so
    // far.
    EXPECT_EQ(beta.record(99).MsgSend, 3) << "counted when queued";
    beta.thread.pumpMessages();
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), (Events{dataArrival(7, u"echo ping"), dataArrival(7, u"later")}));
}

TEST(ProxyConnection, TheFarSideOpensFromAStandInToAProgramHere) {
    sim::SimDesktop desktop;
    Host beta(desktop, u"Beta");
    // The title is built first on a thread of its own, because ProxyHost needs it to create its
    // window.
    auto& bridge = desktop.createThread("title check");
    const auto title = standInTitle(bridge, u"Alpha", u"deskA");
    ASSERT_TRUE(title);
    ProxyHost alpha(desktop, *title);

    // The id comes back with the result, before the local program has answered the request.
    const ProxyEnd::Opened opened = alpha.end->farOpen(u"Beta", u"hi");
    EXPECT_EQ(opened.result, resOk);
    EXPECT_EQ(opened.conId, ProxyEnd::firstOutgoingId);
    beta.tick();
    // Each side numbers the connection for itself: 99 is beta's incoming id, 100 is the proxy's
    // outgoing one.
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(99, u"hi")});
    EXPECT_EQ(beta.record(99).RemoteName, u"Alpha@deskA");

    EXPECT_EQ(beta.control->Accept(99, u"ok"), resOk);
    // Accept reaches the far side without a tick of alpha, and brings the proxy beta's id 99 as
    // the peer's.
    EXPECT_EQ(alpha.far.take(), Offered{farAbout(Kind::connected, alpha, 100, beta, 99, u"ok")});
    EXPECT_EQ(alpha.record(100).State, stateConnected);

    std::u16string reply = u"by title";
    EXPECT_EQ(beta.control->sendData(99, u"x"), resOk);
    EXPECT_EQ(beta.control->sendUnitData(u"Alpha@deskA", reply), resOk);
    EXPECT_EQ(alpha.far.take(), (Offered{farAbout(Kind::data, alpha, 100, beta, 99, u"x"),
                                         farUnitData(u"Alpha@deskA", beta.hwnd, u"Beta", u"by title")}));
    EXPECT_EQ(alpha.end->farData(100, u"y"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{dataArrival(99, u"y")});

    // A second connection while the first is open takes the next id.
    EXPECT_EQ(alpha.end->farOpen(u"Beta").conId, ProxyEnd::firstOutgoingId + 1);
    // No window has this title, so the open fails at once and the far side needs no later event.
    EXPECT_EQ(alpha.end->farOpen(u"Nobody").result, resNoDestination);

    EXPECT_EQ(beta.control->closeConnection(99, u"bye"), resOk);
    EXPECT_EQ(alpha.far.take(), Offered{farAbout(Kind::closed, alpha, 100, beta, 99, u"bye", reasonRemoteClose)});
    // The proxy's loop has to run first to send the queued confirm; in the other order beta would
    // not yet hear of the close.
    alpha.tick();
    beta.tick();
    // The second open arrived before the close and is reported before it. It has id 98 because 99
    // was still taken: incoming ids count down, outgoing ones up.
    EXPECT_EQ(beta.sink.take(), (Events{connectionRequest(98), closed(99, reasonLocalClose)}));
}

TEST(ProxyConnection, ALocalProgramThatRefusesAFarOpenCloses) {
    sim::SimDesktop desktop;
    Host beta(desktop, u"Beta");
    ProxyHost alpha(desktop, u"Alpha@deskA");
    ASSERT_EQ(alpha.end->farOpen(u"Beta").result, resOk);
    // The handler answers the request with a close instead of an Accept, from within beta's tick.
    beta.sink.onEvent = [&](const Event& e) {
        if (e.id == idConnectionRequest) beta.control->closeConnection(e.ConId, u"no");
    };
    beta.tick();
    // The peer's id is 0 because the proxy learns it from an accept, and none came. A close after
    // an accept carries 99 in its place.
    EXPECT_EQ(alpha.far.take(), Offered{farAbout(Kind::closed, alpha, 100, beta, 0, u"no", reasonRemoteClose)});
}

// The bridge records a far open under the id it will take before the local
// program can answer, and lets a stand-in go once nothing is open on it.
TEST(ProxyConnection, AStandInIsInUseFromAFarOpenUntilItsLastConnectionEnds) {
    sim::SimDesktop desktop;
    Host beta(desktop, u"Beta");
    ProxyHost alpha(desktop, u"Alpha@deskA");
    EXPECT_FALSE(alpha.end->inUse());
    // Asking for the next id does not take it: the open that follows gets this same one.
    const std::int32_t first = alpha.end->nextOutgoingId();
    ASSERT_EQ(alpha.end->farOpen(u"Beta").conId, first);
    EXPECT_TRUE(alpha.end->inUse()) << "waiting for the accept";
    EXPECT_EQ(alpha.end->nextOutgoingId(), first + 1);
    beta.tick();
    ASSERT_EQ(beta.control->Accept(99), resOk);
    // A second open while the first is connected, so that the checks below meet one connection
    // closing and one still waiting.
    ASSERT_EQ(alpha.end->farOpen(u"Beta").conId, first + 1);

    ASSERT_EQ(alpha.end->farClose(first), resOk);
    EXPECT_TRUE(alpha.end->inUse()) << "one closing, one opening";
    alpha.end->farLost(first + 1);
    EXPECT_TRUE(alpha.end->inUse()) << "the close is not confirmed yet";
    // beta's tick sends the confirm and the proxy takes it in, after which nothing is open.
    beta.tick();
    alpha.tick();
    EXPECT_FALSE(alpha.end->inUse());
    EXPECT_EQ(alpha.end->nextOutgoingId(), first) << "ids of ended connections are taken again";
}

}  // namespace

namespace {

TEST(ProxyConnection, AProgramOnTheProxysOwnThreadIsServedAlike) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    const Hwnd window = alpha.thread.createWindow(u"Beta");
    // Declared before the proxy end that refers to it, so it is destroyed after it.
    RecordingFarSide far;
    ProxyEnd beta(alpha.thread, window, u"Beta", far);
    far.onOffer = [&](const FarMessage& m) {
        if (m.kind == Kind::connectRequest) beta.farAccept(m.conId, u"here");
    };
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta"), resOk);
    alpha.tick();  // the outbox first, then alpha's control
    EXPECT_EQ(alpha.sink.take(), Events{connected(7, u"here")});
    // Drops the connect request, so that the count at the end covers data and close alone.
    far.take();
    EXPECT_EQ(alpha.control->sendData(7, u"to"), resOk);
    EXPECT_EQ(beta.farData(99, u"fro"), resOk);
    // Several passes, yet one event is expected: with program and proxy sharing a thread, "fro"
    // must be neither lost nor reported twice.
    for (int pass = 0; pass < 10; ++pass) alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), Events{dataArrival(7, u"fro")});
    EXPECT_EQ(alpha.control->closeConnection(7), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{closed(7, reasonLocalClose)});
    // What the far side sent itself, the accept and "fro", is not offered back to it.
    ASSERT_EQ(far.offered.size(), 2u);
    EXPECT_EQ(far.offered[0].kind, Kind::data);
    EXPECT_EQ(far.offered[1].kind, Kind::closed);
}

TEST(ProxyConnection, AnAcceptTheFarSideCannotTakeEndsTheConnectionAsLost) {
    sim::SimDesktop desktop;
    Host beta(desktop, u"Beta");
    ProxyHost alpha(desktop, u"Alpha@deskA");
    ASSERT_EQ(alpha.end->farOpen(u"Beta").result, resOk);
    beta.tick();
    ASSERT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    // Set after the open, so it meets the next offer, which is the news of beta's Accept.
    alpha.far.answer = FarAnswer::unreachable;
    EXPECT_EQ(beta.control->Accept(99), resRejected);
    // The refused Accept does not end beta's connection by itself. Time has to pass on both sides
    // until beta reports it with reasonHeartBeatLost and not as a close by the peer.
    for (int pass = 0; pass < 2; ++pass) {
        beta.tickToPass();
        alpha.tick(100);
    }
    EXPECT_EQ(beta.sink.take(), Events{closed(99, reasonHeartBeatLost)});
}

}  // namespace
