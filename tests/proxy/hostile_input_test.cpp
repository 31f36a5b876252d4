// What no kvos peer sends, sent to a proxy window: it changes nothing, is
// offered to no far side, sends nothing back and never escapes the window
// procedure.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "proxy_harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Events = std::vector<Event>;
using Offered = std::vector<FarMessage>;

// A sender's handle that no window in these tests was given. In decimal it is 16962, the number
// written out in the case with the oversized field.
constexpr Hwnd mallory = 0x4242;

TEST(ProxyHostileInput, MessagesNoPeerSendsChangeNothing) {
    sim::SimDesktop desktop;
    ProxyHost beta(desktop, u"Beta");
    const Hwnd to = beta.hwnd;
    const struct {
        const char* what;
        // Kept at 64 bits so that 300, which exceeds a byte's 255, reaches the proxy unshortened.
        std::uint64_t type;
        // Zero bytes are added by hand, since some cases depend on their absence. In the first
        // case the length 17 takes the 16 characters of the literal and its terminating zero.
        std::string bytes;  // exactly as sent, zero byte included when there is one
    } cases[] = {
        {"fewer fields than a message has", msgData, std::string("Mallory|1|2|Beta", 17)},
        {"a number beyond 32 bits", msgData, "M|16962|99999999999|Beta|" + std::to_string(to) + "|99|x" + '\0'},
        {"data for an id without a record", msgData, messageText("M", mallory, 5, "Beta", to, 42, "x") + '\0'},
        {"a confirm for an id without a record", msgConnectConf, messageText("M", mallory, 5, "Beta", to, 42) + '\0'},
        {"a disconnect for an id without a record", msgDiscReq, messageText("M", mallory, 5, "Beta", to, 42) + '\0'},
        {"a disconnect confirm for an id without a record", msgDiscConf,
         messageText("M", mallory, 5, "Beta", to, 42) + '\0'},
        {"a heartbeat for an id without a record", msgHeartBeat, messageText("M", mallory, 5, "Beta", to, 42) + '\0'},
        {"a type no handler takes", 3, messageText("M", mallory, 5, "Beta", to, 0) + '\0'},
        {"a type no byte carries", 300, "text" + std::string(1, '\0')},
        {"no bytes at all", msgData, ""},
        {"no zero byte", msgHeartBeat, messageText("M", mallory, 5, "Beta", to, 42)},
    };
    // All cases go to the same proxy without a reset, so anything one of them left behind would
    // also show in the checks of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Delivery delivery = deliverCopyData(desktop, to, c.type, c.bytes, mallory);
        EXPECT_EQ(delivery.outcome, DeliveryOutcome::answered);
        EXPECT_EQ(delivery.answer, 0);
        EXPECT_EQ(beta.far.take(), Offered{});
        EXPECT_EQ(beta.end->connections().Count(), 0);
        EXPECT_EQ(beta.thread.postedCount(), 0u);
    }
    // The desktop's log holds the 11 messages sent above, one for each case. A reply from the
    // proxy would make it longer.
    EXPECT_EQ(desktop.deliveredCopyData().size(), std::size(cases)) << "nothing was sent back";
    const Delivery bare = desktop.deliver(to, WM_COPYDATA_MESSAGE, 0, nullptr);
    EXPECT_EQ(bare.answer, 0) << "a WM_COPYDATA without its envelope";
}

TEST(ProxyHostileInput, AForgedMessageForAnOpenConnectionIsNotItsPeers) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta"), resOk);
    ASSERT_EQ(beta.end->farAccept(99), resOk);
    // Drops the connect request recorded while opening, so that the empty lists expected below
    // speak of the forged messages alone.
    beta.far.take();
    // A copy on purpose: record() returns a reference to the live record, which would change along
    // with what it is compared to.
    const clsConnection before = beta.record(99);
    for (const std::int32_t type : {msgData, msgDiscReq, msgHeartBeat, msgDiscConf, msgConnectConf}) {
        SCOPED_TRACE(type);
        // The right ids, from a window that is not the connection's peer.
        const auto text = messageText("Alpha", mallory, 7, "Beta", beta.hwnd, 99, "forged");
        // Title and both ids, 7 and 99, match the open connection. Only the window differs, in the
        // text and as the sender, so the window alone must be enough to turn the message away.
        EXPECT_EQ(deliverText(desktop, beta.hwnd, static_cast<std::uint64_t>(type), text, mallory).answer, 0);
        EXPECT_EQ(beta.far.take(), Offered{});
        EXPECT_EQ(beta.record(99).State, stateConnected);
        // The message is not even counted as received on the connection.
        EXPECT_EQ(beta.record(99).MsgReceived, before.MsgReceived);
    }
}

TEST(ProxyHostileInput, AFarSideThatFailsIsAnUnreachableOneAndOtherMessagesPassOn) {
    struct FailingFarSide : FarSide {
        FarAnswer offer(const FarMessage&) override { throw std::runtime_error("journal broken"); }
    } failing;
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    auto& thread = desktop.createThread("bridge");
    // The window's own procedure answers 77 to one message and 0 to others, so a 77 at the end
    // proves that the proxy's hook passed that message down.
    const Hwnd window = thread.createWindow(u"Beta", [](const WindowMessage& m) -> LResult {
        return m.message == 0x0400 ? 77 : 0;
    });
    ProxyEnd end(thread, window, u"Beta", failing);
    ASSERT_TRUE(end.hooked());
    std::u16string text = u"x";
    // The exception is thrown inside the proxy's window procedure while alpha is sending. It must
    // end there and reach alpha only as a result code.
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", text), resNoDestination);
    EXPECT_EQ(alpha.control->openConnection(7, u"Beta"), resRejected);
    // The refused request had taken id 99; its record must be back to idle rather than left half
    // open.
    EXPECT_EQ(end.connections().Item(99)->State, stateIdle);
    EXPECT_EQ(desktop.deliver(window, 0x0400, 0, nullptr).answer, 77) << "the window's own answer";
}

TEST(ProxyHostileInput, AProxyEndThatGoesLeavesNoSendBehindAndGivesItsWindowBack) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    // Accepts from within the offer, while alpha's openConnection is still running. The confirm is
    // then posted to the bridge's thread instead of sent, which is the one posted item counted
    // below.
    beta.far.onOffer = [&](const FarMessage& m) { beta.end->farAccept(m.conId); };
    ASSERT_EQ(alpha.control->openConnection(7, u"Beta"), resOk);
    ASSERT_EQ(beta.thread.postedCount(), 1u);
    // The order matters: the proxy end goes while its confirm is still waiting, and the queue is
    // pumped only afterwards. Alpha must then see no event, and nothing may touch the destroyed
    // end.
    beta.end.reset();
    EXPECT_FALSE(beta.thread.isHooked(beta.hwnd));
    beta.thread.pumpMessages();
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), Events{});
    std::u16string text = u"x";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", text), 0) << "the plain window answers now";
}

TEST(ProxyHostileInput, AWindowDestroyedUnderTheProxyEndIsNotGivenBackTwice) {
    sim::SimDesktop desktop;
    ProxyHost beta(desktop, u"Beta");
    // Destroying the window already takes the hook away, so the proxy end must notice and not
    // unhook again in its destructor. The desktop counts such late attempts, and the count must
    // stay 0.
    desktop.destroyWindow(beta.hwnd);
    EXPECT_FALSE(beta.end->hooked());
    beta.end.reset();
    EXPECT_EQ(desktop.giveBacksToDeadWindows(), 0);
}

}  // namespace
