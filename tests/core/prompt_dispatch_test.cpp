// Prompt dispatch: a received message is handled as soon as the receiving
// thread's loop runs, through one posted wake-up per burst; and the heartbeat
// pass, which goes by the clock rather than by the count of ticks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "host/result_codes.h"

using namespace kvos::testing;
using namespace std::chrono_literals;
using kvos::sim::SimDesktop;

namespace {

struct PromptDispatch : ::testing::Test {
    SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};
    Host beta{desktop, u"Beta"};

    void sendToBeta(std::u16string text) { ASSERT_EQ(alpha.control->sendUnitData(u"Beta", text), kvos::resOk); }
};

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(part) != std::string::npos;
    return count;
}

}  // namespace

TEST_F(PromptDispatch, AnItemIsHandledWhenTheLoopRunsWithoutATick) {
    sendToBeta(u"at once");
    EXPECT_TRUE(beta.sink.events.empty()) << "nothing is handled inside the window procedure";
    EXPECT_EQ(beta.thread.pumpMessages(), 1u);
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"at once")});
    EXPECT_EQ(beta.control->tickCount(), 0);
}

TEST_F(PromptDispatch, ABurstCostsOneWakeUpAndKeepsItsOrder) {
    for (const auto* text : {u"one", u"two", u"three"}) sendToBeta(text);
    EXPECT_EQ(beta.thread.postedCount(), 1u);
    beta.thread.pumpMessages();
    EXPECT_EQ(beta.sink.take(), (std::vector<Event>{unitData(u"one"), unitData(u"two"), unitData(u"three")}));
    // The next burst posts again.
    sendToBeta(u"four");
    EXPECT_EQ(beta.thread.postedCount(), 1u);
}

TEST_F(PromptDispatch, ItemsWaitForTheTickWhenNoWakeUpCanBePosted) {
    beta.thread.setAcceptPosts(false);
    sendToBeta(u"later");
    EXPECT_EQ(beta.thread.pumpMessages(), 0u);
    EXPECT_TRUE(beta.sink.events.empty());
    beta.thread.setAcceptPosts(true);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"later")});
    // Nothing pending was left behind: the next item posts a wake-up.
    sendToBeta(u"soon");
    EXPECT_EQ(beta.thread.postedCount(), 1u);
}

TEST_F(PromptDispatch, NothingIsHandledWhileTheTimerIsDisabled) {
    beta.control->init(u"Beta", beta.hwnd, /*NoHeartBeat=*/true);
    sendToBeta(u"held");
    beta.thread.pumpMessages();
    EXPECT_TRUE(beta.sink.events.empty());
    EXPECT_EQ(beta.state().reception.rxQueue.nbData(), 1u);
}

TEST_F(PromptDispatch, AHandlerThatPumpsTakesTheRestAndTheOuterDispatchStops) {
    // "two" and "three" arrive while "one" is handled, and its handler runs
    // a message loop of its own.
    std::vector<std::u16string> seen;
    beta.sink.onEvent = [&](const Event& event) {
        seen.push_back(event.data);
        if (event.data == u"one") {
            sendToBeta(u"two");
            sendToBeta(u"three");
            beta.thread.pumpMessages();
        }
    };
    sendToBeta(u"one");
    beta.thread.pumpMessages();
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"one", u"two", u"three"}));
    EXPECT_EQ(beta.state().reception.rxQueue.nbData(), 0u);
}

// Heartbeats by the clock.

TEST_F(PromptDispatch, AHostThatTicksTenTimesASecondKeepsItsConnection) {
    const std::int32_t betaId = establish(alpha, 1, beta);
    ASSERT_GE(betaId, 0);
    // Alpha is busy: its loop looks every 100 ms and gets one tick per look.
    // Beta idles at the full rate. Twelve seconds of that.
    for (int look = 0; look < 120; ++look) {
        alpha.thread.advanceClock(90ms);
        alpha.tick();
        beta.tick(10);
    }
    EXPECT_TRUE(alpha.sink.take().empty());
    EXPECT_TRUE(beta.sink.take().empty());
    EXPECT_EQ(alpha.record(1).State, kvos::stateConnected);
    EXPECT_EQ(beta.record(betaId).State, kvos::stateConnected);
}

TEST_F(PromptDispatch, AHostThatStopsLookingForSevenPeriodsLosesItsConnection) {
    const std::int32_t betaId = establish(alpha, 1, beta);
    ASSERT_GE(betaId, 0);
    beta.tick(700);
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{closed(betaId, kvos::reasonHeartBeatLost)});
}

TEST_F(PromptDispatch, AStreamOfItemsDoesNotDelayThePass) {
    // Posted wake-ups come before timer messages: a flooded thread may not
    // tick at all, yet its passes come once a second.
    beta.control->Trace(1);
    beta.connections().Add(5);
    const std::u16string betaLog = u"MsgBeta20240105_0905.log";
    for (int item = 0; item < 250; ++item) {
        beta.thread.advanceClock(10ms);
        sendToBeta(u"flood");
        beta.thread.pumpMessages();
    }
    EXPECT_EQ(beta.control->tickCount(), 0);
    EXPECT_EQ(countContaining(logLines(desktop, betaLog), "HeartBeat: con:5 "), 2u);
}
