// Data on connections: texts both ways and in any state, the counters, and
// received messages that a record's counters can no longer take.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;

// Checks what connections do with texts and counters once two hosts are joined. sendData puts a
// text in the peer's queue, and in these tests it reaches the peer's sink only when the peer
// ticks; that gap lets a test alter a record before its message is handled. Handshake messages
// count like texts, and a received message that its record cannot count has no other effect. The
// opener chooses its own id, while the other side's ids run down from 99.
TEST(DataTransfer, TextsArriveWholeAndInOrderBothWays) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    // Chosen against the text form of a message, which puts six `|` separators before the data: an
    // empty text, separators in a row and at the end, and one that looks like a whole message.
    // Splitting must stop after the sixth, or these would arrive changed.
    const std::vector<std::u16string> texts{u"one", u"", u"a|b||c|", u"Alpha|1|2|Beta|3|4|x", u"last"};

    for (const auto& text : texts) ASSERT_EQ(alpha.control->sendData(5, text), resOk);
    beta.tick();
    Events atBeta;
    for (const auto& text : texts) atBeta.push_back(dataArrival(99, text));
    EXPECT_EQ(beta.sink.take(), atBeta);

    for (const auto& text : texts) ASSERT_EQ(beta.control->sendData(99, text), resOk);
    alpha.tick();
    Events atAlpha;
    for (const auto& text : texts) atAlpha.push_back(dataArrival(5, text));
    EXPECT_EQ(alpha.sink.take(), atAlpha);

    // The handshake message plus one for every text, on each side.
    const auto count = static_cast<std::int32_t>(texts.size()) + 1;
    // Five texts give 6 on each counter: alpha also sent the connect request, and beta the
    // confirm.
    EXPECT_EQ(alpha.record(5).MsgSend, count);
    EXPECT_EQ(alpha.record(5).MsgReceived, count);
    EXPECT_EQ(beta.record(99).MsgSend, count);
    EXPECT_EQ(beta.record(99).MsgReceived, count);
    EXPECT_EQ(alpha.record(5).State, stateConnected);
    EXPECT_EQ(beta.record(99).State, stateConnected);

    // The wire form of a text with separators in it.
    ASSERT_EQ(alpha.control->sendData(5, u"a|b"), resOk);
    const auto& envelope = desktop.deliveredCopyData().back();
    EXPECT_EQ(envelope.dwData, 10u);
    EXPECT_EQ(envelope.bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 99, "a|b") + '\0');
}

TEST(DataTransfer, UnknownIdSendsNothing) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    const auto sent = desktop.deliveredCopyData().size();
    EXPECT_EQ(alpha.control->sendData(42, u"x"), resNoConnection);
    EXPECT_EQ(desktop.deliveredCopyData().size(), sent);
    EXPECT_EQ(alpha.connections().Count(), 1);
}

TEST(DataTransfer, ResponderMaySendBeforeItsAcceptReachesTheOpener) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    beta.tick();
    ASSERT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    // Beta can already address alpha, because the request carried alpha's window and id 5. The
    // text does not stand in for the confirm, so alpha's record goes on waiting.
    EXPECT_EQ(beta.control->sendData(99, u"early"), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{dataArrival(5, u"early")});
    EXPECT_EQ(alpha.record(5).State, stateConnectSent);
    EXPECT_EQ(alpha.record(5).MsgReceived, 1);

    ASSERT_EQ(beta.control->Accept(99), resOk);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(5)});
}

TEST(DataTransfer, OpenerBeforeTheConfirmAddressesPeerIdZero) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    // Beta's record 0 belongs to a connection with gamma.
    auto other = beta.connections().Add(0);
    // Filled in by hand so that id 0 names a live record with another peer. Alpha's text to id 0
    // would land in gamma's connection if beta went by the id alone.
    other->State = stateConnected;
    other->RemoteHwnd = gamma.hwnd;
    other->RemoteConId = 3;
    other->remoteConIdKnown = true;

    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    EXPECT_EQ(alpha.control->sendData(5, u"early"), resOk);
    const auto& envelope = desktop.deliveredCopyData().back();
    EXPECT_EQ(envelope.dwData, 10u);
    EXPECT_EQ(envelope.bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 0, "early") + '\0');
    // The connect request and the text: a send is counted even though no record at beta takes it.
    EXPECT_EQ(alpha.record(5).MsgSend, 2);

    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    EXPECT_EQ(other->MsgReceived, 0);
}

TEST(DataTransfer, IdleRecordsStillSendAndReceive) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(alpha.control->closeConnection(5), resOk);
    // Beta's tick handles the disconnect request and answers it, and alpha's tick takes in the
    // confirm. Both records are then idle but still exist, so their ids stay usable.
    beta.tick();
    alpha.tick();
    beta.sink.take();
    ASSERT_EQ(alpha.record(5).State, stateIdle);
    ASSERT_EQ(beta.record(99).State, stateIdle);

    EXPECT_EQ(alpha.control->sendData(5, u"late"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{dataArrival(99, u"late")});
    EXPECT_EQ(beta.record(99).State, stateIdle);
    // Connect request, disconnect request and the late text.
    EXPECT_EQ(beta.record(99).MsgReceived, 3);
}

// A received message whose record cannot count one more is dropped whole,
// with a trace line, and the tick goes on with the next item.
TEST(CounterLimit, ReceivedMessageIsDroppedAndTheTickGoesOn) {
    struct World {
        sim::SimDesktop desktop;
        Host alpha{desktop, u"Alpha"};
        Host beta{desktop, u"Beta"};
    };
    struct Target {
        Host* receiver;
        std::int32_t id;
    };
    struct Case {
        const char* what;
        std::uint64_t type;
        // Connects 5 to 99, then leaves one message queued for `receiver`.
        std::function<Target(World&)> prepare;
    };
    const std::vector<Case> cases{
        {"data", 10, [](World& w) { w.alpha.control->sendData(5, u"lost"); return Target{&w.beta, 99}; }},
        {"disconnect request", 5, [](World& w) { w.alpha.control->closeConnection(5); return Target{&w.beta, 99}; }},
        {"heartbeat", 8,
         [](World& w) {
             w.alpha.tickToPass();
             w.alpha.tickToPass();  // the first pass after the handshake sends none
             return Target{&w.beta, 99};
         }},
        {"disconnect confirm", 6,
         [](World& w) {
             // Only beta ticks, so its confirm stays in alpha's queue; a tick of alpha would use
             // up the message under test.
             w.alpha.control->closeConnection(5);
             w.beta.tick();
             w.beta.sink.take();
             return Target{&w.alpha, 5};
         }},
        {"connect confirm", 2,
         [](World& w) {
             // Connection 5 is already up, so a second one is needed to get a confirm that is
             // still unhandled. Beta's id 99 is taken, hence 98.
             w.alpha.control->openConnection(6, u"Beta");
             w.beta.tick();
             w.beta.control->Accept(98);
             return Target{&w.alpha, 6};
         }},
    };
    // Five cases for each of two counters, in ten fresh worlds: MsgReceived is the 32-bit total,
    // HBmsgRec the 16-bit count since the last pass.
    for (const bool sinceLastPass : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (sinceLastPass ? ", HBmsgRec at its limit" : ", MsgReceived at its limit"));
            World w;
            ASSERT_EQ(establish(w.alpha, 5, w.beta), 99);
            const Target target = c.prepare(w);
            Host& receiver = *target.receiver;
            Host& other = &receiver == &w.alpha ? w.beta : w.alpha;
            clsConnection& record = receiver.record(target.id);
            // Raised only now, with the message queued but not yet counted; any earlier, the
            // handshake or the preparation could hit the limit itself.
            if (sinceLastPass) {
                record.HBmsgRec = std::numeric_limits<std::int16_t>::max();
            } else {
                record.MsgReceived = std::numeric_limits<std::int32_t>::max();
            }
            const std::int32_t stateBefore = record.State;
            std::u16string next = u"next";
            // Unit data belongs to no connection, so the full record cannot stop it. Queued behind
            // the message under test, it shows that the tick went on.
            ASSERT_EQ(other.control->sendUnitData(receiver.name, next), 0);
            // Switched on after the preparation, so the log holds the line about the drop and
            // nothing from earlier steps.
            receiver.control->Trace(1);
            const auto sent = w.desktop.deliveredCopyData().size();

            receiver.tick();
            EXPECT_EQ(receiver.sink.take(), Events{unitData(u"next")});
            EXPECT_EQ(record.State, stateBefore);
            EXPECT_EQ(w.desktop.deliveredCopyData().size(), sent);  // no reply
            if (sinceLastPass) {
                EXPECT_EQ(record.HBmsgRec, std::numeric_limits<std::int16_t>::max());
            } else {
                EXPECT_EQ(record.MsgReceived, std::numeric_limits<std::int32_t>::max());
            }
            const auto lines = logLines(w.desktop, u"Msg" + receiver.name + u"20240105_0905.log");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("dropped message of type " + std::to_string(c.type)), std::string::npos)
                << lines[0];
        }
    }
}

// An idle record that cannot count one more message would refuse every
// connect request that reaches it; the request goes to the next free id.
TEST(CounterLimit, ConnectRequestSkipsAnIdleRecordAtItsLimit) {
    for (const bool sinceLastPass : {false, true}) {
        SCOPED_TRACE(sinceLastPass ? "HBmsgRec at its limit" : "MsgReceived at its limit");
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        // Beta's first request would normally get id 99, so the full record sits where beta would
        // otherwise place this one.
        clsConnection& full = *beta.connections().Add(99);
        if (sinceLastPass) {
            full.HBmsgRec = std::numeric_limits<std::int16_t>::max();
        } else {
            full.MsgReceived = std::numeric_limits<std::int32_t>::max();
        }

        ASSERT_EQ(alpha.control->openConnection(6, u"Beta"), resOk);
        beta.tick();

        EXPECT_EQ(beta.sink.take(), Events{connectionRequest(98)});
        EXPECT_EQ(full.State, stateIdle);
        EXPECT_EQ(beta.record(98).RemoteConId, 6);
    }
}

}  // namespace
