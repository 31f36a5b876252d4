// Messages for an existing record are taken only from that record's peer:
// its window and, once learned, its connection id.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;

// The stamp in the name has minutes but no seconds, and it matches the simulated clock as a new
// desktop starts it, at 09:05 on 5 January 2024. For beta this gives "MsgBeta20240105_0905.log". A
// test that moves the clock before the trace begins must build another name.
std::u16string logOf(const Host& host) { return u"Msg" + host.name + u"20240105_0905.log"; }

// The tuple holds copies, not references, so a snapshot taken before a message keeps the old
// values while the record changes. With std::tie the later comparison would set the record against
// itself.
auto observable(const clsConnection& c) {
    return std::tuple(c.State, c.RemoteHwnd, c.RemoteConId, c.MsgReceived, c.HBmsgRec, c.MsgSend);
}

TEST(PeerCheck, MessagesNotFromThePeerAreDroppedAndTraced) {
    struct Type {
        const char* name;
        std::uint64_t value;
    };
    const Type types[] = {{"connect confirm", 2}, {"disconnect request", 5}, {"disconnect confirm", 6},
                          {"heartbeat", 8},       {"data", 10}};
    // Every combination gets its own desktop, so the log and the count of sent messages start
    // fresh each time.
    for (const bool thirdWindow : {true, false}) {
        for (const Type& type : types) {
            SCOPED_TRACE(std::string(type.name) + (thirdWindow ? " from a third window" : " with a wrong peer id"));
            sim::SimDesktop desktop;
            Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), mallory(desktop, u"Mallory");
            ASSERT_EQ(establish(alpha, 5, beta), 99);
            // Tracing starts after the handshake, so the log holds just what the forged message
            // causes and can be checked for exactly one line.
            beta.control->Trace(1);
            const clsConnection& record = beta.record(99);
            const auto before = observable(record);

            // Each variant has one thing wrong. The third window gives the right peer id 5 from
            // the wrong window; the other comes from alpha's own window but gives id 6, where
            // record 99 learned 5.
            const std::string forged = thirdWindow
                                           ? messageText("Mallory", mallory.hwnd, 5, "Beta", beta.hwnd, 99, "forged")
                                           : messageText("Alpha", alpha.hwnd, 6, "Beta", beta.hwnd, 99, "forged");
            deliverText(desktop, beta.hwnd, type.value, forged, thirdWindow ? mallory.hwnd : alpha.hwnd);
            // The forged message is itself in the delivered list, so the count is taken after it.
            // Beta handles its queue in the tick, so a confirm sent in reply would raise the
            // count.
            const auto sent = desktop.deliveredCopyData().size();
            beta.tick();
            EXPECT_EQ(beta.sink.take(), Events{});
            EXPECT_EQ(observable(record), before);
            EXPECT_EQ(desktop.deliveredCopyData().size(), sent);  // no confirm
            const auto lines = logLines(desktop, logOf(beta));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("message of type " + std::to_string(type.value) + " for connection 99"),
                      std::string::npos)
                << lines[0];

            // The real peer is not disturbed.
            ASSERT_EQ(alpha.control->sendData(5, u"real"), resOk);
            beta.tick();
            EXPECT_EQ(beta.sink.take(), Events{dataArrival(99, u"real")});
        }
    }
}

TEST(PeerCheck, ConfirmFromAnotherWindowDoesNotConnectAWaitingOpener) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), mallory(desktop, u"Mallory");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    // Record 5 has not learned a peer id yet, so the window is all that can give this confirm
    // away. Had it been taken, the record would be connected with peer id 1.
    deliverText(desktop, alpha.hwnd, 2, messageText("Mallory", mallory.hwnd, 1, "Alpha", alpha.hwnd, 5, "fake"));
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{});
    EXPECT_EQ(alpha.record(5).State, stateConnectSent);
    EXPECT_EQ(alpha.record(5).RemoteConId, 0);

    // Alpha's real request has been waiting in beta's queue all along. This tick gives it id 99,
    // which Accept then names.
    beta.tick();
    ASSERT_EQ(beta.control->Accept(99, u"ok"), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(5, u"ok")});
    EXPECT_EQ(alpha.record(5).RemoteConId, 99);
}

// 0 is an id like any other: a record that learned it still checks it.
TEST(PeerCheck, LearnedPeerIdZeroIsChecked) {
    for (const bool fromRequest : {true, false}) {
        SCOPED_TRACE(fromRequest ? "learned from the connect request" : "learned from the connect confirm");
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        Host* receiver;
        const Host* sender;
        std::int32_t receiverId, senderId;
        if (fromRequest) {
            ASSERT_EQ(establish(alpha, 0, beta), 99);
            receiver = &beta, receiverId = 99, sender = &alpha, senderId = 0;
        } else {
            // Beta hands out ids from 99 downward, as the 99 and 98 in the other tests show. With
            // 1 to 99 taken, the next connection gets 0.
            for (std::int32_t id = 1; id <= 99; ++id) beta.connections().Add(id)->State = stateConnected;
            ASSERT_EQ(establish(alpha, 5, beta), 0);
            receiver = &alpha, receiverId = 5, sender = &beta, senderId = 0;
        }
        ASSERT_EQ(receiver->record(receiverId).RemoteConId, 0);

        const std::string senderName(sender->name.begin(), sender->name.end());
        const std::string receiverName(receiver->name.begin(), receiver->name.end());
        // The forged id is 7 while the learned one is 0. Code that read 0 as "not learned yet"
        // would skip the check and report this data.
        deliverText(desktop, receiver->hwnd, 10,
                    messageText(senderName, sender->hwnd, 7, receiverName, receiver->hwnd, receiverId, "forged"));
        receiver->tick();
        EXPECT_EQ(receiver->sink.take(), Events{});

        ASSERT_EQ(sender->control->sendData(senderId, u"real"), resOk);
        receiver->tick();
        EXPECT_EQ(receiver->sink.take(), Events{dataArrival(receiverId, u"real")});
    }
}

// A stale record still sends (data goes out in any state), but the id it
// names now belongs to another peer's connection.
TEST(PeerCheck, StaleRecordCannotReachTheConnectionThatReusedItsPeerId) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(establish(alpha, 6, beta), 98);
    // Beta's tick handles the disconnect and frees id 98, then alpha's tick handles the answer.
    // Both sinks are emptied so that the final comparison sees data events alone, and gamma is
    // given 98 again.
    ASSERT_EQ(alpha.control->closeConnection(6), resOk);
    beta.tick();
    alpha.tick();
    beta.sink.take();
    alpha.sink.take();
    ASSERT_EQ(establish(gamma, 1, beta), 98);

    // The result says that beta's window took the message, not that a connection accepted it. The
    // drop comes in beta's tick, where record 98 now belongs to gamma's window.
    EXPECT_EQ(alpha.control->sendData(6, u"stale"), resOk);
    EXPECT_EQ(alpha.control->sendData(5, u"still here"), resOk);
    EXPECT_EQ(gamma.control->sendData(1, u"fresh"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), (Events{dataArrival(99, u"still here"), dataArrival(98, u"fresh")}));
    EXPECT_EQ(beta.record(98).RemoteHwnd, gamma.hwnd);
}

}  // namespace
