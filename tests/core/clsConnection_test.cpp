// The connection record: clearing, the message counters, taking the identity
// of a connect request and recognising the peer's messages.

#include "connection/clsConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "message/clsMsg.h"
#include "error_number.h"
#include "platform/error.h"

using kvos::clsConnection;
using kvos::clsMsg;

using kvos::testing::errorNumberOf;

namespace {

// Checks the connection record by setting its public fields, calling one method and reading the
// fields back. The record holds a local and a remote identity, a state, and for each direction a
// running total beside a smaller 16-bit count. setFromMsg fills the identity from a decoded
// message and marks the peer's id as known, and isFromPeer later relies on that mark to decide how
// strictly it compares. This helper describes the empty record, both for a new one and after
// clear(), so a field added to the record needs a line here too.
void expectCleared(const clsConnection& con) {
    EXPECT_EQ(con.LocalName, u"");
    EXPECT_EQ(con.LocalHwnd, 0);
    EXPECT_EQ(con.LocalConId, 0);
    EXPECT_EQ(con.RemoteName, u"");
    EXPECT_EQ(con.RemoteHwnd, 0);
    EXPECT_EQ(con.RemoteConId, 0);
    EXPECT_EQ(con.MsgSend, 0);
    EXPECT_EQ(con.MsgReceived, 0);
    EXPECT_EQ(con.State, 0);
    EXPECT_EQ(con.HBmsgSend, 0);
    EXPECT_EQ(con.HBmsgRec, 0);
    EXPECT_EQ(con.HBticks, 0);
    EXPECT_FALSE(con.remoteConIdKnown);
}

}  // namespace

TEST(clsConnectionRecord, NewRecordIsEmpty) { expectCleared(clsConnection{}); }

TEST(clsConnectionRecord, ClearZeroesEverythingIncludingIdAndState) {
    // Every field first gets a value that differs from its cleared one, so that a field clear()
    // skips is caught. This includes the flag, which would otherwise keep a stale peer id in
    // force.
    clsConnection con;
    con.LocalName = u"Alpha";
    con.LocalHwnd = 1;
    con.LocalConId = 5;
    con.RemoteName = u"Beta";
    con.RemoteHwnd = 2;
    con.RemoteConId = 3;
    con.MsgSend = 4;
    con.MsgReceived = 6;
    con.State = kvos::stateConnected;
    con.HBmsgSend = 7;
    con.HBmsgRec = 8;
    con.HBticks = 9;
    con.remoteConIdKnown = true;
    con.clear();
    expectCleared(con);
}

// incMsgSend and incMsgRec count the same way, each on its own pair.
TEST(clsConnectionCounters, CountBothOrFailAtALimit) {
    constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
    constexpr std::int16_t max16 = std::numeric_limits<std::int16_t>::max();
    // Each row gives the two counts before the call, the error number expected (0 for none, 6 for
    // overflow) and the two counts afterwards.
    static const struct {
        // The total is raised before the 16-bit count. From (10, 32767) it becomes 11, then the
        // second count fails with error 6 and stays at 32767, and the raised total is not taken
        // back. From (2147483647, 0) the total fails first, so the second count stays at 0.
        std::int32_t total;
        std::int16_t sincePass;
        int error;
        std::int32_t totalAfter;
        std::int16_t sincePassAfter;
    } cases[] = {
        {0, 0, 0, 1, 1},
        {10, 3, 0, 11, 4},
        {max32 - 1, 0, 0, max32, 1},
        {0, max16 - 1, 0, 1, max16},
        {max32, 0, 6, max32, 0},
        {max32, max16, 6, max32, max16},
        {10, max16, 6, 11, max16},
    };
    // Pointers to members let one loop run the same cases on both methods. The last two columns
    // name the pair of the opposite direction, which the method under test must leave alone.
    static const struct {
        const char* name;
        void (clsConnection::*count)();
        std::int32_t clsConnection::*total;
        std::int16_t clsConnection::*sincePass;
        std::int32_t clsConnection::*otherTotal;
        std::int16_t clsConnection::*otherSincePass;
    } counters[] = {
        {"incMsgSend", &clsConnection::incMsgSend, &clsConnection::MsgSend, &clsConnection::HBmsgSend,
         &clsConnection::MsgReceived, &clsConnection::HBmsgRec},
        {"incMsgRec", &clsConnection::incMsgRec, &clsConnection::MsgReceived, &clsConnection::HBmsgRec,
         &clsConnection::MsgSend, &clsConnection::HBmsgSend},
    };
    for (const auto& counter : counters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << counter.name << " from (" << c.total << ", " << c.sincePass << ")");
            clsConnection con;
            con.*counter.total = c.total;
            con.*counter.sincePass = c.sincePass;
            // Neither value can result from the cases, so counting on the wrong pair shows up.
            con.*counter.otherTotal = 100;
            con.*counter.otherSincePass = 200;
            EXPECT_EQ(errorNumberOf([&] { (con.*counter.count)(); }), c.error);
            EXPECT_EQ(con.*counter.total, c.totalAfter);
            EXPECT_EQ(con.*counter.sincePass, c.sincePassAfter);
            EXPECT_EQ(con.*counter.otherTotal, 100);
            EXPECT_EQ(con.*counter.otherSincePass, 200);
        }
    }
}

TEST(clsConnectionSetFromMsg, TakesTheIdentityAndKeepsIdStateAndCounters) {
    // The message has the form Decode leaves behind: its Local fields already mean the receiver.
    // setFromMsg therefore copies each side to the same side, without swapping.
    clsMsg msg;
    msg.LocalName = u"Beta";
    msg.LocalHwnd = 5678;
    msg.LocalConId = 99;
    msg.RemoteName = u"Alpha";
    msg.RemoteHwnd = 1234;
    msg.RemoteConId = 0;
    msg.DataType = kvos::msgConnectReq;

    clsConnection con;
    con.LocalConId = 42;
    con.State = kvos::stateIdle;
    con.MsgSend = 2;
    con.MsgReceived = 3;
    con.HBmsgSend = 4;
    con.HBmsgRec = 5;
    con.HBticks = 6;
    con.setFromMsg(msg);

    EXPECT_EQ(con.LocalName, u"Beta");
    EXPECT_EQ(con.LocalHwnd, 5678);
    EXPECT_EQ(con.RemoteName, u"Alpha");
    EXPECT_EQ(con.RemoteHwnd, 1234);
    EXPECT_EQ(con.RemoteConId, 0);
    // The peer's id here is 0, which is also the value of an unset record. Only the flag tells the
    // two apart.
    EXPECT_TRUE(con.remoteConIdKnown);

    // The 99 in the message does not replace the record's own id. The registry finds records by
    // that id, so a change here would part the record from its key.
    EXPECT_EQ(con.LocalConId, 42);
    EXPECT_EQ(con.State, kvos::stateIdle);
    EXPECT_EQ(con.MsgSend, 2);
    EXPECT_EQ(con.MsgReceived, 3);
    EXPECT_EQ(con.HBmsgSend, 4);
    EXPECT_EQ(con.HBmsgRec, 5);
    EXPECT_EQ(con.HBticks, 6);
}

// The window handle must match in every case, while the id is compared only once it is known.
// Message id 999 against a record with id 7 thus passes while the flag is false, but id 8 fails
// once it is true.
TEST(clsConnectionIsFromPeer, MatchesTheWindowAndTheIdOnceKnown) {
    static const struct {
        // The first three values go into the record, the next two into the message; both sides use
        // their Remote fields.
        std::int32_t hwnd, conId;
        bool known;
        std::int32_t msgHwnd, msgConId;
        bool expected;
    } cases[] = {
        // Id not known yet: the window alone decides.
        {100, 7, false, 100, 7, true},
        {100, 7, false, 100, 999, true},
        {100, 0, false, 100, 3, true},
        {100, 7, false, 101, 7, false},
        // Id known: both must match.
        {100, 7, true, 100, 7, true},
        {100, 7, true, 100, 8, false},
        {100, 7, true, 101, 7, false},
        {100, 7, true, 101, 8, false},
        // 0 is an id like any other once known.
        {100, 0, true, 100, 0, true},
        {100, 0, true, 100, 5, false},
        {100, 5, true, 100, 0, false},
        {-1, -2, true, -1, -2, true},
        {-1, -2, true, 1, -2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "record (" << c.hwnd << ", " << c.conId << (c.known ? ", known" : ", unknown")
                                        << ") msg (" << c.msgHwnd << ", " << c.msgConId << ")");
        clsConnection con;
        con.RemoteHwnd = c.hwnd;
        con.RemoteConId = c.conId;
        con.remoteConIdKnown = c.known;
        clsMsg msg;
        msg.RemoteHwnd = c.msgHwnd;
        msg.RemoteConId = c.msgConId;
        EXPECT_EQ(con.isFromPeer(msg), c.expected);
    }
}

// A record filled from a connect request with peer id 0 then refuses a
// message from the same window carrying another id.
TEST(clsConnectionIsFromPeer, IdLearnedFromAConnectRequestIsChecked) {
    clsMsg request;
    request.RemoteHwnd = 1234;
    request.RemoteConId = 0;
    clsConnection con;
    con.setFromMsg(request);

    // Both messages are copies of the request, so the id is the only thing that can separate them.
    // Had setFromMsg left the flag false, the second would be accepted on its window alone.
    clsMsg fromPeer = request;
    EXPECT_TRUE(con.isFromPeer(fromPeer));
    clsMsg otherConnection = request;
    otherConnection.RemoteConId = 1;
    EXPECT_FALSE(con.isFromPeer(otherConnection));
}

// The four numbers of the identity all differ, so swapped fields would show in the encoded text.
// The total 15 and the state 7 must not appear in it.
TEST(clsConnectionMessage, CarriesTheIdentityTypeAndDataButNoCounters) {
    clsConnection con;
    con.LocalName = u"Alpha";
    con.LocalHwnd = 11;
    con.LocalConId = 12;
    con.RemoteName = u"Beta";
    con.RemoteHwnd = 13;
    con.RemoteConId = 14;
    con.MsgSend = 15;
    con.State = 7;

    const kvos::clsMsg msg = con.message(kvos::msgData, u"text");
    EXPECT_EQ(msg.LocalName, u"Alpha");
    EXPECT_EQ(msg.LocalHwnd, 11);
    EXPECT_EQ(msg.LocalConId, 12);
    EXPECT_EQ(msg.RemoteName, u"Beta");
    EXPECT_EQ(msg.RemoteHwnd, 13);
    EXPECT_EQ(msg.RemoteConId, 14);
    EXPECT_EQ(msg.DataType, kvos::msgData);
    EXPECT_EQ(msg.data, u"text");
    EXPECT_EQ(msg.Encode(), u"Alpha|11|12|Beta|13|14|text");
}
