// Opening connections: the handshake, refusals of openConnection and Accept,
// reuse of idle records and the ids given to incoming requests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos;
using namespace kvos::testing;
using namespace std::string_literals;

namespace {

using Events = std::vector<Event>;

// The fields a handshake fills, in declaration order, then the counters.
auto identity(const clsConnection& c) {
    // std::tuple copies the fields, so the result is a snapshot that later ticks do not change.
    // Expected values match by position, so the last two numbers in them are RemoteConId and
    // State.
    return std::tuple(c.LocalName, c.LocalHwnd, c.LocalConId, c.RemoteName, c.RemoteHwnd, c.RemoteConId, c.State);
}
// MsgSend and HBmsgSend rise together for a sent message, and MsgReceived and HBmsgRec for a
// received one. The three HB fields are 16 bits wide, which is why the expected tuples spell out
// std::int16_t.
auto counters(const clsConnection& c) {
    return std::tuple(c.MsgSend, c.MsgReceived, c.HBmsgSend, c.HBmsgRec, c.HBticks);
}

// Plays the handshake one step at a time: alpha opens, beta's tick takes in the request, beta
// accepts, and alpha's tick takes in the confirm. A message waits at the receiver until its tick,
// so the ticks fix the order in which each side changes.
TEST(ConnectionEstablishment, HandshakeFillsBothRecordsAndCarriesBothTexts) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");

    ASSERT_EQ(alpha.control->openConnection(5, u"Beta", u"hi"), resOk);
    // RemoteConId is 0 because alpha cannot know beta's id before the confirm arrives. State 3 is
    // the value of stateConnectSent.
    EXPECT_EQ(identity(alpha.record(5)), std::tuple(u"Alpha"s, alpha.hwnd, 5, u"Beta"s, beta.hwnd, 0, 3));
    ASSERT_EQ(desktop.deliveredCopyData().size(), 1u);
    // Taken by value, because the list grows when the confirm is delivered and a reference into it
    // might not survive that.
    const auto request = desktop.deliveredCopyData().back();
    EXPECT_EQ(request.destination, beta.hwnd);
    EXPECT_EQ(request.wParam, alpha.hwnd);
    EXPECT_EQ(request.dwData, 1u);
    // The payload is byte text with one terminating zero that counts as part of the data, so the
    // expected string needs it added explicitly.
    EXPECT_EQ(request.bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 0, "hi") + '\0');

    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(99, u"hi")});
    // Beta picked 99 itself and took the 5 from the request. State 6 means the request is waiting
    // for the host to call Accept.
    EXPECT_EQ(identity(beta.record(99)), std::tuple(u"Beta"s, beta.hwnd, 99, u"Alpha"s, alpha.hwnd, 5, 6));

    ASSERT_EQ(beta.control->Accept(99, u"ok"), resOk);
    // Accept connects beta's record at once, without waiting for alpha to take in the confirm.
    EXPECT_EQ(beta.record(99).State, stateConnected);
    ASSERT_EQ(desktop.deliveredCopyData().size(), 2u);
    const auto confirm = desktop.deliveredCopyData().back();
    EXPECT_EQ(confirm.destination, alpha.hwnd);
    EXPECT_EQ(confirm.dwData, 2u);
    EXPECT_EQ(confirm.bytes, messageText("Beta", beta.hwnd, 99, "Alpha", alpha.hwnd, 5, "ok") + '\0');
    EXPECT_EQ(alpha.sink.take(), Events{});  // nothing before alpha's tick

    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(5, u"ok")});
    // The confirm carried beta's id, so RemoteConId goes from 0 to 99 and the state from 3 to 7.
    EXPECT_EQ(identity(alpha.record(5)), std::tuple(u"Alpha"s, alpha.hwnd, 5, u"Beta"s, beta.hwnd, 99, 7));
    // One message each way so far, none of them a heartbeat pass yet.
    EXPECT_EQ(counters(alpha.record(5)), std::tuple(1, 1, std::int16_t{1}, std::int16_t{1}, std::int16_t{0}));
    EXPECT_EQ(counters(beta.record(99)), std::tuple(1, 1, std::int16_t{1}, std::int16_t{1}, std::int16_t{0}));
}

// Beta's window exists, so a lookup would have succeeded and the refusal can come only from the
// missing initialisation. The empty record list shows that the refused call leaves no record
// behind.
TEST(OpenConnection, BeforeInitGivesNotInitialisedEvenToAnExistingWindow) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha", /*initialise=*/false), beta(desktop, u"Beta");
    EXPECT_EQ(alpha.control->openConnection(5, u"Beta", u"hi"), resNotInitialised);
    EXPECT_EQ(alpha.connections().Count(), 0);
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

TEST(OpenConnection, NonIdleIdIsInUseWithoutLookingTheDestinationUp) {
    // These are the states other than idle. Writing State straight into the record reaches each of
    // them without playing a handshake.
    for (const std::int32_t state : {stateConnectSent, stateConnectReceived, stateConnected, stateDiscSent}) {
        SCOPED_TRACE(state);
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha");
        auto record = alpha.connections().Add(5);
        record->State = state;
        record->RemoteName = u"Beta";
        // A lookup of this title would answer 101; 1 shows none was made.
        EXPECT_EQ(alpha.control->openConnection(5, u"Nowhere"), resIdInUse);
        EXPECT_EQ(record->State, state);
        EXPECT_EQ(record->RemoteName, u"Beta");
        EXPECT_TRUE(desktop.deliveredCopyData().empty());
    }
}

// Covers an id without a record and an id with an idle one. In both the lookup of the title has to
// succeed before any record is added or cleared.
TEST(OpenConnection, UnknownTitleAddsAndChangesNothing) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    EXPECT_EQ(alpha.control->openConnection(5, u"Nowhere"), resNoDestination);
    EXPECT_EQ(alpha.connections().Count(), 0);

    auto idle = alpha.connections().Add(6);
    idle->RemoteName = u"Beta";
    // A count that cannot come from this test's traffic: if the record were cleared before the
    // failed lookup, it would be back at 0.
    idle->MsgSend = 3;
    EXPECT_EQ(alpha.control->openConnection(6, u"Nowhere"), resNoDestination);
    EXPECT_EQ(alpha.connections().Count(), 1);
    EXPECT_EQ(idle->RemoteName, u"Beta");  // not cleared
    EXPECT_EQ(idle->MsgSend, 3);
    EXPECT_EQ(idle->State, stateIdle);
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

// Runs a full open and close, then opens the same id again. The opener's record starts afresh,
// while the responder's record 99 is taken over with its old counts.
TEST(OpenConnection, IdleRecordsAreReusedClearedByTheOpenerAndNotByTheResponder) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    ASSERT_EQ(alpha.control->closeConnection(5), resOk);
    // Beta has to tick first, since its confirm is what alpha's tick takes in. Without both ticks
    // alpha's record would still wait for the confirm and reopening id 5 would give resIdInUse.
    beta.tick();
    alpha.tick();
    ASSERT_EQ(alpha.record(5).State, stateIdle);
    ASSERT_EQ(beta.record(99).State, stateIdle);
    // Each side sent and received the handshake and the release.
    ASSERT_EQ(alpha.record(5).MsgReceived, 2);
    ASSERT_EQ(beta.record(99).MsgReceived, 2);
    ASSERT_EQ(beta.record(99).MsgSend, 2);
    alpha.record(5).HBticks = 4;  // as if passes had counted silence on it

    ASSERT_EQ(alpha.control->openConnection(5, u"Beta", u"again"), resOk);
    EXPECT_EQ(alpha.connections().Count(), 1);
    EXPECT_EQ(identity(alpha.record(5)), std::tuple(u"Alpha"s, alpha.hwnd, 5, u"Beta"s, beta.hwnd, 0, 3));
    // Only the new request is counted.
    EXPECT_EQ(counters(alpha.record(5)), std::tuple(1, 0, std::int16_t{1}, std::int16_t{0}, std::int16_t{0}));

    beta.tick();
    // The closed event dates from beta's tick during the release. The sink was not emptied after
    // that, so it comes out here ahead of the new request.
    EXPECT_EQ(beta.sink.take(), (Events{closed(99, 2), connectionRequest(99, u"again")}));
    EXPECT_EQ(beta.connections().Count(), 1);
    EXPECT_EQ(beta.record(99).State, stateConnectReceived);
    EXPECT_EQ(beta.record(99).MsgReceived, 3);  // continues from the earlier use
    // Still the confirm of the handshake and the confirm of the release. Beta has not answered the
    // new request yet, so nothing is added.
    EXPECT_EQ(beta.record(99).MsgSend, 2);
}

// Requests from ids 1, 2 and 3 get 99, 98 and 97. Once 99 is idle again the next request gets it,
// and the one after that finds 99, 98 and 97 busy and gets 96.
TEST(IncomingIds, CountDownFrom99AndTheHighestFreeIdWinsAgain) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    for (std::int32_t id : {1, 2, 3}) ASSERT_EQ(alpha.control->openConnection(id, u"Beta"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), (Events{connectionRequest(99), connectionRequest(98), connectionRequest(97)}));
    EXPECT_EQ(beta.record(98).RemoteConId, 2);

    ASSERT_EQ(beta.control->closeConnection(99), resOk);
    // Alpha's tick answers the refusal and beta's tick takes in that answer. Only then is 99 idle;
    // while it waits for the confirm it is not free to be handed out.
    alpha.tick();
    beta.tick();
    EXPECT_EQ(alpha.sink.take(), Events{closed(1, 2)});
    EXPECT_EQ(beta.sink.take(), Events{closed(99, 1)});

    ASSERT_EQ(alpha.control->openConnection(4, u"Beta"), resOk);
    ASSERT_EQ(alpha.control->openConnection(6, u"Beta"), resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), (Events{connectionRequest(99), connectionRequest(96)}));
    EXPECT_EQ(beta.record(99).RemoteConId, 4);
}

// Ids that beta's host chose for its own outgoing connections share the range with incoming ones.
// With 99 and 98 waiting for Gamma, alpha's request gets 97 and the waiting records stay as they
// were.
TEST(IncomingIds, HostIdsInTheRangeAreSkipped) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta"), gamma(desktop, u"Gamma");
    ASSERT_EQ(beta.control->openConnection(99, u"Gamma"), resOk);
    ASSERT_EQ(beta.control->openConnection(98, u"Gamma"), resOk);
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);  // no data
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(97, u"")});
    EXPECT_EQ(beta.record(99).State, stateConnectSent);
}

TEST(IncomingIds, RequestIsDroppedWhenAllHundredIdsAreBusy) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    // Fills the whole range that incoming requests draw from, which leaves no record there to
    // reuse and no id there to add.
    for (std::int32_t id = 0; id <= 99; ++id) beta.connections().Add(id)->State = stateConnected;
    // Idle records outside 0..99 are never handed out.
    beta.connections().Add(100);
    beta.connections().Add(-1);

    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    // Measured after the open, so alpha's request is already included and any growth would be an
    // answer from beta.
    const auto sent = desktop.deliveredCopyData().size();
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{});
    EXPECT_EQ(desktop.deliveredCopyData().size(), sent);  // no answer
    // The 100 busy records plus the idle 100 and -1, so the request added none.
    EXPECT_EQ(beta.connections().Count(), 102);
    EXPECT_EQ(beta.record(100).State, stateIdle);
    EXPECT_EQ(beta.record(-1).State, stateIdle);
    // The opener is not told of the drop: its record stays in stateConnectSent.
    EXPECT_EQ(alpha.record(5).State, stateConnectSent);
}

TEST(Accept, Refusals) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> state;  // none: no record
        std::int32_t result;
    };
    for (const Case& c : {Case{"no record", std::nullopt, resNoConnection}, Case{"idle", stateIdle, resWrongState},
                          Case{"connected", stateConnected, resWrongState},
                          Case{"waiting for a disconnect confirm", stateDiscSent, resWrongState}}) {
        SCOPED_TRACE(c.what);
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        if (c.state) {
            auto record = beta.connections().Add(7);
            record->State = *c.state;
            // A live window, so that a confirm sent by mistake would be delivered and make the
            // final check fail.
            record->RemoteHwnd = alpha.hwnd;
        }
        EXPECT_EQ(beta.control->Accept(7, u"ok"), c.result);
        if (c.state) {
            EXPECT_EQ(beta.record(7).State, *c.state);
        }
        EXPECT_TRUE(desktop.deliveredCopyData().empty());
    }
}

// State and peer window are what a successful Accept needs, so the missing initialisation is the
// only reason left to refuse. The record must keep its state.
TEST(Accept, BeforeInitGivesNotInitialised) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha", /*initialise=*/false), beta(desktop, u"Beta");
    auto record = alpha.connections().Add(7);
    record->State = stateConnectReceived;
    record->RemoteHwnd = beta.hwnd;
    EXPECT_EQ(alpha.control->Accept(7), resNotInitialised);
    EXPECT_EQ(record->State, stateConnectReceived);
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

// Accept takes stateConnectSent as well as stateConnectReceived. Alpha then counts as connected
// with RemoteConId still 0, while beta goes on waiting for its own host to accept.
TEST(Accept, OnItsOwnRequestConnectsAndConfirmsToPeerIdZero) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
    EXPECT_EQ(alpha.control->Accept(5, u"x"), resOk);
    EXPECT_EQ(alpha.record(5).State, stateConnected);
    const auto confirm = desktop.deliveredCopyData().back();
    EXPECT_EQ(confirm.destination, beta.hwnd);
    EXPECT_EQ(confirm.dwData, 2u);
    EXPECT_EQ(confirm.bytes, messageText("Alpha", alpha.hwnd, 5, "Beta", beta.hwnd, 0, "x") + '\0');
    // Beta has no record 0: the confirm goes nowhere.
    beta.tick();
    EXPECT_EQ(beta.sink.take(), Events{connectionRequest(99)});
    EXPECT_EQ(beta.record(99).State, stateConnectReceived);
}

// The record is connected and the message counted whether or not the confirm gets through. A
// destroyed window gives resNoDestination and a hung one resRejected, so the caller learns of the
// failure from the result and not from the state.
TEST(Accept, FailedConfirmLeavesTheRecordConnected) {
    for (const bool vanished : {true, false}) {
        SCOPED_TRACE(vanished ? "opener's window destroyed" : "opener's window hung");
        sim::SimDesktop desktop;
        Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
        ASSERT_EQ(alpha.control->openConnection(5, u"Beta"), resOk);
        beta.tick();
        if (vanished)
            desktop.destroyWindow(alpha.hwnd);
        else
            desktop.setHung(alpha.hwnd, true);
        EXPECT_EQ(beta.control->Accept(99), vanished ? resNoDestination : resRejected);
        EXPECT_EQ(beta.record(99).State, stateConnected);
        // The failed confirm is beta's first message, so the count of 1 includes a message that
        // never arrived.
        EXPECT_EQ(beta.record(99).MsgSend, 1);
    }
}

TEST(Accept, FromInsideConnectionRequest) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha"), beta(desktop, u"Beta");
    std::optional<std::int32_t> accepted;
    // Runs inside beta.tick(), while the event is being raised. The record must already be in
    // stateConnectReceived by then, or Accept would refuse it.
    beta.sink.onEvent = [&](const Event& event) {
        if (event.id == idConnectionRequest) accepted = beta.control->Accept(event.ConId, u"auto");
    };
    ASSERT_EQ(alpha.control->openConnection(5, u"Beta", u"hi"), resOk);
    beta.tick();
    // An unset optional differs from resOk, so this also fails if the callback never ran.
    EXPECT_EQ(accepted, std::optional<std::int32_t>(resOk));
    EXPECT_EQ(beta.record(99).State, stateConnected);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{connected(5, u"auto")});
}

}  // namespace
