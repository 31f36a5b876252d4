// Unit data end to end: sendUnitData on one host, UnitDataArrival on the
// other, and what the sender learns from the envelope's fate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"
#include "transport/sending.h"

using namespace kvos::testing;
using kvos::sim::SimDesktop;

namespace {

// Both hosts live on one desktop, which is declared first so that it outlives them. Alpha sends in
// these tests, and beta has to tick before its sink shows what arrived.
struct UnitDataTest : ::testing::Test {
    SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};
    Host beta{desktop, u"Beta"};
};

}  // namespace

TEST_F(UnitDataTest, TextArrivesAsSentWithItsEnvelope) {
    using namespace std::string_literals;
    // The s suffix keeps zeros inside a literal; without it the string would end at the first one.
    // The third row sends five characters and a closing zero, six bytes in all, yet the receiver
    // reads only up to the first zero and gets ab.
    static const struct {
        const char* label;
        std::u16string sent;
        std::string bytes;  // cbData bytes on the wire
        std::u16string arrived;
    } cases[] = {
        {"plain", u"hello", "hello\0"s, u"hello"},
        {"empty text is one zero byte", u"", "\0"s, u""},
        {"cut at a zero in the middle", u"ab\0cd"s, "ab\0cd\0"s, u"ab"},
        {"a leading zero leaves nothing", u"\0x"s, "\0x\0"s, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A copy, because sendUnitData takes the text by reference and may rewrite it. These rows
        // hold only characters that the code page has, so the text must come back equal.
        std::u16string data = c.sent;
        EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
        EXPECT_EQ(data, c.sent);
        // Guards back(), which must not be called on an empty list.
        ASSERT_FALSE(desktop.deliveredCopyData().empty());
        const auto& envelope = desktop.deliveredCopyData().back();
        EXPECT_EQ(envelope.destination, beta.hwnd);
        EXPECT_EQ(envelope.wParam, alpha.hwnd);
        EXPECT_EQ(envelope.dwData, 0u);
        EXPECT_EQ(envelope.bytes, c.bytes);
        beta.tick();
        EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(c.arrived)});
    }
}

TEST_F(UnitDataTest, TitleIsFoundIgnoringCase) {
    std::u16string data = u"x";
    EXPECT_EQ(alpha.control->sendUnitData(u"bETA", data), kvos::resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"x")});
}

TEST_F(UnitDataTest, CharactersTheCodePageLacksArriveAsItsSubstituteAndTheCallerSeesTheSame) {
    std::u16string data = u"a\u4e2db\u03a9";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    // The text is written back as it was sent, so the caller can see which characters were lost.
    EXPECT_EQ(data, u"a?b?");
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"a?b?")});
}

TEST(UnitDataDoubleByte, TwoByteCharactersArriveWholeAndCountAsBytes) {
    // Code page 932 is Shift-JIS, in which a character takes one or two bytes.
    SimDesktop desktop(932);
    Host alpha(desktop, u"Alpha");
    Host beta(desktop, u"Beta");
    const std::u16string text = u"\u65e5\u672ca";  // two double-byte characters and one single
    std::u16string data = text;
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(data, text);
    ASSERT_EQ(desktop.deliveredCopyData().size(), 1u);
    const auto& envelope = desktop.deliveredCopyData().back();
    // Two double-byte characters, one single byte and the closing zero make six bytes. Counting
    // UTF-16 units would give 3 + 1 = 4 and cut the text short.
    EXPECT_EQ(envelope.bytes.size(), 2u + 2u + 1u + 1u);
    EXPECT_GT(envelope.bytes.size(), text.size() + 1);
    EXPECT_EQ(envelope.bytes.back(), '\0');
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(text)});
}

TEST(UnitDataBeforeInit, IsDeliveredWithWParamZero) {
    SimDesktop desktop;
    // Without init the sender has no window handle of its own to put in wParam, but finding the
    // title and delivering still work.
    Host alpha(desktop, u"Alpha", /*initialise=*/false);
    Host beta(desktop, u"Beta");
    std::u16string data = u"early";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    ASSERT_EQ(desktop.deliveredCopyData().size(), 1u);
    EXPECT_EQ(desktop.deliveredCopyData()[0].wParam, 0);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"early")});
}

TEST_F(UnitDataTest, NoWindowWithTheTitleGives101AndLeavesDataAlone) {
    // A character the code page lacks shows that nothing was converted.
    std::u16string data = u"x\u4e2d";
    EXPECT_EQ(alpha.control->sendUnitData(u"Gamma", data), kvos::resNoDestination);
    EXPECT_EQ(data, u"x\u4e2d");
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

TEST_F(UnitDataTest, AVanishedWindowGives101) {
    desktop.destroyWindow(beta.hwnd);
    std::u16string data = u"x";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resNoDestination);
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

// The window found for a title is used again while it keeps the title; a
// window that went, or changed its title, is looked for afresh.
TEST_F(UnitDataTest, EachSendReachesTheWindowThatHasTheTitleThen) {
    // Returns the window that the send reached, or 0 for any result other than resOk. The result
    // is tested first, so an envelope left from an earlier send is not mistaken for this one.
    const auto sendTo = [&](std::u16string title) {
        std::u16string data = u"x";
        return alpha.control->sendUnitData(title, data) == kvos::resOk ? desktop.deliveredCopyData().back().destination
                                                                       : 0;
    };
    ASSERT_EQ(sendTo(u"Beta"), beta.hwnd);
    EXPECT_EQ(sendTo(u"Beta"), beta.hwnd);

    desktop.setTitle(beta.hwnd, u"Beta retired");
    const kvos::Hwnd successor = beta.thread.createWindow(u"Beta");
    // The kept window is not asked for its title again until this interval has passed, so without
    // the step the old window could still be used.
    alpha.thread.advanceClock(kvos::titleTrustInterval);
    EXPECT_EQ(sendTo(u"Beta"), successor) << "the old window no longer has the title";
    EXPECT_EQ(sendTo(u"beta"), successor) << "another spelling is looked for afresh";

    // No clock step is needed this time: a destroyed window cannot take the message, which is
    // enough to start a new search.
    desktop.destroyWindow(successor);
    desktop.setTitle(beta.hwnd, u"Beta");
    EXPECT_EQ(sendTo(u"Beta"), beta.hwnd) << "the remembered window went";
    desktop.destroyWindow(beta.hwnd);
    EXPECT_EQ(sendTo(u"Beta"), 0);
}

// A send that gets no answer forgets the window it went to, so that a window
// that has since taken the title is found, not the hung one waited on again.
TEST(UnitDataAfterNoAnswer, TheTitleIsLookedUpAgain) {
    SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    Host spare(desktop, u"Spare");  // found before Beta once it shares the title
    Host beta(desktop, u"Beta");
    std::u16string data = u"x";
    // Makes Beta's window the one kept for the title, before spare takes the same title.
    ASSERT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    ASSERT_EQ(desktop.deliveredCopyData().back().destination, beta.hwnd);

    desktop.setTitle(spare.hwnd, u"Beta");
    desktop.setHung(beta.hwnd, true);
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resRejected) << "the kept window is tried once";
    // Beta's window is still hung and still has the title, so only a fresh search, which meets
    // spare first, can end in resOk.
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(desktop.deliveredCopyData().back().destination, spare.hwnd);
    spare.tick();
    EXPECT_EQ(spare.sink.take(), std::vector<Event>{unitData(u"x")});
}

// The window kept for a title is asked for its title only now and then; a
// send that does not get through makes the next send ask, or look at once.
TEST_F(UnitDataTest, AWindowThatRefusedOrWentIsNotTrustedWithTheTitle) {
    std::u16string data = u"x";
    ASSERT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    const kvos::Hwnd other = beta.thread.createWindow(u"Other");
    // Answers 1 to everything, so the next send counts as refused although the window is alive.
    beta.thread.setWindowProc(beta.hwnd, [](const kvos::WindowMessage&) { return kvos::LResult{1}; });
    ASSERT_EQ(alpha.control->sendUnitData(u"Beta", data), 1);
    desktop.setTitle(beta.hwnd, u"Beta retired");
    desktop.setTitle(other, u"Beta");
    // The clock has not moved, so it is the refusal that makes this send check the title. Going to
    // the old window again would return 1.
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(desktop.deliveredCopyData().back().destination, other) << "after a refusal";

    desktop.destroyWindow(other);
    desktop.setTitle(beta.hwnd, u"Beta");
    // An empty procedure takes the refusing one off, so that a send to this window can succeed
    // again.
    beta.thread.setWindowProc(beta.hwnd, {});
    // The kept window is gone but another has the title, so this single call has to fail, search
    // again and deliver. The substitute in data shows that the text was converted.
    data = u"\u4e2d";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk) << "the kept window went";
    EXPECT_EQ(desktop.deliveredCopyData().back().destination, beta.hwnd);
    EXPECT_EQ(data, u"?");

    // Now the kept window is gone and no other has the title. The failed attempt at the kept
    // window must not leave converted text with the caller.
    desktop.destroyWindow(beta.hwnd);
    data = u"\u4e2d";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resNoDestination);
    EXPECT_EQ(data, u"\u4e2d") << "no window: the text is left alone";
}

TEST_F(UnitDataTest, AHungWindowGives999WithoutDelivering) {
    desktop.setHung(beta.hwnd, true);
    std::u16string data = u"x";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resRejected);
    // Answering again before the tick, so that a message held back during the hang would show up
    // in the sink.
    desktop.setHung(beta.hwnd, false);
    beta.tick();
    EXPECT_TRUE(beta.sink.take().empty());
}

TEST_F(UnitDataTest, TheReceivingWindowsOwnAnswerIsReturnedUnchangedAndTheTextStillArrives) {
    // Positive, larger and negative answers, to show that the value is passed on as it is and not
    // reduced to success or failure.
    for (const kvos::LResult answer : {1, 42, -7}) {
        SCOPED_TRACE(answer);
        beta.thread.setWindowProc(beta.hwnd, [answer](const kvos::WindowMessage& m) {
            return m.message == kvos::WM_COPYDATA_MESSAGE ? answer : 0;
        });
        std::u16string data = u"refused?";
        EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), answer);
        beta.tick();
        // A nonzero result reports only the window's answer; it does not mean that the text was
        // lost.
        EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"refused?")});
    }
}
