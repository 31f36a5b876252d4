// Closing connections: disconnect request and confirm from either side,
// refusals, crossing and repeated requests, late confirms and quit.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;

// Narrows each UTF-16 unit to one char, which keeps the text intact for ASCII only. The titles and
// data passed to it here are ASCII.
std::string ascii(const std::u16string& text) { return {text.begin(), text.end()}; }

// closeConnection gives resNoConnection both for an unknown id and for an idle record. Calling
// discReq directly on the idle record gives resWrongState instead, so the two layers report the
// same condition differently.
TEST(CloseConnection, RefusedWithoutAnOpenRecord) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    EXPECT_EQ(alpha.control->closeConnection(42, u"bye"), resNoConnection);
    auto idle = alpha.connections().Add(7);
    // Points at a live window, so a request sent in spite of the refusal would show up in the
    // delivered list.
    idle->RemoteHwnd = beta.hwnd;
    EXPECT_EQ(alpha.control->closeConnection(7, u"bye"), resNoConnection);
    EXPECT_EQ(alpha.control->discReq(*idle), resWrongState);
    EXPECT_EQ(idle->State, stateIdle);
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

// Follows one release from start to end. The closer sends a request and waits, the peer's tick
// goes idle, confirms and reports reason 2, and the closer's tick takes in the confirm and reports
// reason 1. The roles are swapped to show that it does not matter who opened the connection.
TEST(CloseConnection, FromEitherSideEndsWithRemoteThenLocalClose) {
    struct Case {
        bool openerCloses;
        std::u16string data;
    };
    for (const Case& c : {Case{true, u"bye"}, Case{false, u"bye"}, Case{true, u""}}) {
        SCOPED_TRACE(c.openerCloses ? "opener closes" : "responder closes");
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        const std::int32_t betaId = establish(alpha, 5, beta);
        ASSERT_EQ(betaId, 99);
        // References, not copies: closer and peer are the same two hosts under the names of their
        // roles, so the checks below hold for either direction.
        Host& closer = c.openerCloses ? alpha : beta;
        Host& peer = c.openerCloses ? beta : alpha;
        const std::int32_t closerId = c.openerCloses ? 5 : betaId;
        const std::int32_t peerId = c.openerCloses ? betaId : 5;

        ASSERT_EQ(closer.control->closeConnection(closerId, c.data), resOk);
        EXPECT_EQ(closer.record(closerId).State, stateDiscSent);
        const auto request = desktop.deliveredCopyData().back();
        EXPECT_EQ(request.destination, peer.hwnd);
        EXPECT_EQ(request.dwData, 5u);
        // Either side can fill in the other's id here, because the handshake gave the opener 99
        // and the responder 5.
        EXPECT_EQ(request.bytes, messageText(ascii(closer.name), closer.hwnd, closerId, ascii(peer.name), peer.hwnd,
                                             peerId, ascii(c.data)) +
                                     '\0');
        EXPECT_EQ(closer.sink.take(), Events{});  // the request raises nothing

        // The confirm is already on its way when the peer's host hears of it.
        std::optional<bool> confirmedFirst;
        peer.sink.onEvent = [&](const Event&) {
            // Looks at the latest delivery at the moment of the event. If the peer raised the
            // event before confirming, this would still be the closer's request with dwData 5.
            const auto& last = desktop.deliveredCopyData().back();
            confirmedFirst = last.dwData == 6u && last.destination == closer.hwnd;
        };
        peer.tick();
        // The data given to closeConnection reaches the peer's host with the event. The closer's
        // own event below has empty text.
        EXPECT_EQ(peer.sink.take(), Events{closed(peerId, 2, c.data)});
        EXPECT_EQ(confirmedFirst, std::optional<bool>(true));
        EXPECT_EQ(peer.record(peerId).State, stateIdle);

        closer.tick();
        EXPECT_EQ(closer.sink.take(), Events{closed(closerId, 1, u"")});
        // Closed records keep who they were connected to.
        for (Host* side : {&closer, &peer}) {
            const clsConnection& record = side->record(side == &closer ? closerId : peerId);
            const Host& other = side == &closer ? peer : closer;
            EXPECT_EQ(record.State, stateIdle);
            EXPECT_EQ(record.RemoteHwnd, other.hwnd);
            EXPECT_EQ(record.RemoteConId, side == &closer ? peerId : closerId);
            EXPECT_EQ(record.RemoteName, other.name);
            // Handshake and release, one message each way for each.
            EXPECT_EQ(record.MsgSend, 2);
            EXPECT_EQ(record.MsgReceived, 2);
        }
    }
}

// Closing a record in stateConnectReceived turns the offer down. The opener gets a closed event
// with the refusal text instead of a connected event, and its tick sends the confirm that beta
// still needs to become idle.
TEST(CloseConnection, ClosingAnOfferedConnectionRefusesIt) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta", u"hi"), resOk);
    beta.tick();
    ASSERT_EQ(beta.sink.take(), Events{connectionRequest(99, u"hi")});
    ASSERT_EQ(beta.control->closeConnection(99, u"no"), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 2, u"no")});
    EXPECT_EQ(alpha.record(5).State, stateIdle);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 1, u"")});
    EXPECT_EQ(beta.record(99).State, stateIdle);
}

// Alpha closes before it has learned beta's id, so the disconnect request goes to id 0 and does
// not reach record 99. The offer stays open at beta, and alpha keeps waiting in stateDiscSent.
TEST(CloseConnection, BeforeTheConfirmAddressesPeerIdZero) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    ASSERT_EQ(alpha.control->closeConnection(5, u"bye"), resOk);
    EXPECT_EQ(desktop.deliveredCopyData().back().bytes,
              messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 0, "bye") + '\0');
    const auto sent = desktop.deliveredCopyData().size();
    beta.tick();
    // Beta has no record 0, so only the request itself is seen.
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    EXPECT_EQ(beta.record(99).State, stateConnectReceived);
    // No confirm was sent for the request to id 0, which is why alpha's record does not leave
    // stateDiscSent.
    EXPECT_EQ(desktop.deliveredCopyData().size(), sent);
    EXPECT_EQ(alpha.record(5).State, stateDiscSent);
}

// Both records are in stateDiscSent when the other side's request arrives. That request ends the
// wait and is reported as a remote close, and the confirm that follows finds an idle record and
// raises nothing. Each host therefore gets one closed event, with reason 2.
TEST(CloseConnection, BothSidesAtOnceSeeRemoteThenLocalClose) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(alpha.control->closeConnection(5, u"from alpha"), resOk);
    ASSERT_EQ(beta.control->closeConnection(99, u"from beta"), resOk);

    alpha.tick();  // beta's request
    EXPECT_EQ(alpha.sink.take(), Events{closed(5, 2, u"from beta")});
    beta.tick();  // alpha's request, then alpha's confirm, which finds the record idle
    EXPECT_EQ(beta.sink.take(), (Events{closed(99, 2, u"from alpha")}));
    alpha.tick();  // beta's confirm, likewise
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(alpha.record(5).State, stateIdle);
    EXPECT_EQ(beta.record(99).State, stateIdle);
}

// A record in stateDiscSent may be closed again, and each call sends its own request. Beta's
// record is idle after the first, yet the second is still reported and confirmed, so beta's host
// sees two closed events and alpha's host one.
TEST(CloseConnection, SecondCloseWhileWaitingSendsAnotherRequest) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(alpha.control->closeConnection(5, u"first"), resOk);
    EXPECT_EQ(alpha.control->closeConnection(5, u"second"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), (Events{closed(99, 2, u"first"), closed(99, 2, u"second")}));
    alpha.tick();
    // The first confirm ends the close; the second finds the record idle.
    EXPECT_EQ(alpha.sink.take(), (Events{closed(5, 1)}));
    // One connection request plus two disconnect requests.
    EXPECT_EQ(beta.record(99).MsgReceived, 3);
}

// The record must be idle before the closed event is raised, or the nested openConnection would
// give resIdInUse. Nothing that runs after the callback may reset the record, since it already
// belongs to the new connection.
TEST(CloseConnection, HostMayReopenTheIdFromInsideConnectionClosed) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    std::optional<std::int32_t> reopened;
    alpha.sink.onEvent = [&](const Event& event) {
        // Matches the local close with reason 1 and empty text, so no other event starts another
        // open.
        if (event == closed(5, 1)) reopened = alpha.control->openConnection(5, u"Beta", u"again");
    };
    ASSERT_EQ(alpha.control->closeConnection(5), resOk);
    beta.tick();
    alpha.tick();
    EXPECT_EQ(reopened, std::optional<std::int32_t>(resOk));
    EXPECT_EQ(alpha.record(5).State, stateConnectSent);
    // The new request was sent during alpha's tick, after beta's last one, so beta needs another
    // tick to see it.
    beta.tick();
    EXPECT_EQ(beta.sink.take(), (Events{closed(99, 2), connectionRequest(99, u"again")}));
}

// Crossing closes leave alpha idle while the confirm of its own request is
// still on the way; alpha opens id 5 again before that confirm arrives.
TEST(CloseConnection, ALateConfirmDoesNotCloseAReopenedConnection) {
    for (const std::u16string reopenTo : {u"Beta", u"Gamma"}) {
        SCOPED_TRACE(ascii(reopenTo));
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
        ASSERT_EQ(establish(alpha, 5, beta), 99);
        ASSERT_EQ(alpha.control->closeConnection(5), resOk);
        // Closing from both sides is what produces the late confirm: beta's request makes alpha
        // idle while alpha's own request is still unanswered.
        ASSERT_EQ(beta.control->closeConnection(99), resOk);
        alpha.tick();
        ASSERT_EQ(alpha.sink.take(), Events{closed(5, 2)});
        ASSERT_EQ(alpha.control->openConnection(5, reopenTo), resOk);
        beta.tick();  // alpha's request and confirm; if reopened to beta, the new request
        // Matters when id 5 was reopened to Gamma; otherwise gamma has nothing waiting.
        gamma.tick();
        alpha.tick();  // beta's late confirm
        // A confirm answers a request of this side's: the new connection,
        // which sent none, is not closed by it, whoever its peer is.
        EXPECT_EQ(alpha.sink.take(), Events{});
        // The late confirm carries id 5 and does find the reopened record. It is ignored because
        // that record is in stateConnectSent and not in stateDiscSent.
        EXPECT_EQ(alpha.record(5).State, stateConnectSent);
        Host& peer = reopenTo == u"Beta" ? beta : gamma;
        const auto requests = peer.sink.take();
        // Guards the calls to back() below, which are undefined on an empty vector.
        ASSERT_FALSE(requests.empty());
        // Beta's list starts with the close of the old connection, so the request is looked for at
        // the end. Gamma's list holds just the request.
        ASSERT_EQ(requests.back().id, idConnectionRequest);
        ASSERT_EQ(peer.control->Accept(requests.back().ConId), resOk);
        alpha.tick();
        // Completing the handshake shows that the late confirm left the new connection usable.
        EXPECT_EQ(alpha.sink.take(), Events{connected(5)});
    }
}

// The confirm of a received request cannot be counted (the send counter is at
// its limit): the record is idle all the same, and the host must learn it.
TEST(CloseConnection, ARequestWhoseConfirmCannotBeSentStillReportsTheClose) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    // At 32767 the 16-bit counter has no room for another message, so beta cannot count, and does
    // not send, its confirm.
    beta.record(99).HBmsgSend = std::numeric_limits<std::int16_t>::max();
    ASSERT_EQ(alpha.control->closeConnection(5, u"bye"), resOk);
    // Switched on before the tick, so that the dropped confirm leaves a log line to check.
    beta.control->Trace(1);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{closed(99, reasonRemoteClose, u"bye")});
    EXPECT_EQ(beta.record(99).State, stateIdle);
    // Alpha has not ticked since its request, so a confirm that had arrived would still be in this
    // queue.
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u) << "no confirm went out";
    EXPECT_NE(logLines(desktop, u"MsgBeta20240105_0905.log").back().find("dropped disconnect confirm for connection 99"),
              std::string::npos);
}

// quit sends a disconnect request for each record that is not idle and then unhooks the window
// without waiting for the answers. The peers close as usual, but their confirms can no longer
// reach alpha's records, which stay in stateDiscSent.
TEST(Quit, ClosesEveryOpenConnectionAndGivesTheWindowBack) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    // Gamma hands out 99 too, since each host numbers its incoming connections on its own.
    ASSERT_EQ(establish(alpha, 6, gamma), 99);
    alpha.connections().Add(7)->RemoteHwnd = beta.hwnd;  // idle: left alone
    // Drops the handshake messages, so that index 0 below is the first message quit sends.
    desktop.clearDeliveredCopyData();

    alpha.control->quit();
    // A reference on purpose: it follows later deliveries and the second clear, so the same name
    // is checked again further down.
    const auto& sent = desktop.deliveredCopyData();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, beta.hwnd);
    EXPECT_EQ(sent[0].dwData, 5u);
    EXPECT_EQ(sent[0].bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 99) + '\0');
    EXPECT_EQ(sent[1].destination, gamma.hwnd);
    EXPECT_EQ(sent[1].bytes, messageText("Alpha", alpha.hwnd, 6, "Gamma", gamma.hwnd, 99) + '\0');
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    // The closing host gets no closed event from quit itself, and none later either, because the
    // confirms are not taken in.
    EXPECT_EQ(alpha.sink.take(), Events{});

    beta.tick();
    gamma.tick();
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 2, u"")});
    EXPECT_EQ(gamma.sink.take(), Events{closed(99, 2, u"")});
    // The confirms reach a window the control no longer holds.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].destination, alpha.hwnd);
    EXPECT_EQ(sent[2].dwData, 6u);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(alpha.record(5).State, stateDiscSent);
    EXPECT_EQ(alpha.record(6).State, stateDiscSent);
    EXPECT_EQ(alpha.record(7).State, stateIdle);

    // Those still waiting get another request.
    desktop.clearDeliveredCopyData();
    alpha.control->quit();
    // Records 5 and 6 still count as open in stateDiscSent, so both get a new request although the
    // window was already given back. Record 7 is idle and is skipped again.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dwData, 5u);
    EXPECT_EQ(sent[1].dwData, 5u);
    beta.tick();
    // Beta's record has been idle since the first quit, but the repeated request is reported to
    // its host once more.
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 2, u"")});
}

// quit may also be called on a control that was never initialised: with no records there is
// nothing to send and none is added. Beta's tick confirms from the other side that no message
// arrived.
TEST(Quit, WithNothingOpenSendsNothing) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha", /*initialise=*/false), beta(desktop, u"Beta");
    alpha.control->quit();
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
    EXPECT_EQ(alpha.connections().Count(), 0);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{});
}

}  // namespace
