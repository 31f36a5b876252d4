// The control's lifecycle: the timer from creation, init and its heartbeat
// switch, take-over and release of the host window, and which control of a
// thread is the active one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos::testing;
using kvos::sim::SimDesktop;

namespace {

// Takes controls on a simulated desktop through creation, init, quit and destruction, checking who
// holds the host window and who gets the events. A text delivered to a taken-over window lands in
// the receive queue of the thread's state, and a later tick moves it to the sink of the thread's
// active control. That state is shared by the thread's controls and outlives them, so some tests
// keep a reference to it before dropping the last control. `desktop` must stay declared ahead of
// `alpha`, which is built on it.
struct LifecycleTest : ::testing::Test {
    SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};

    void queueUnitData(kvos::Hwnd window, const std::string& text) {
        // A fatal assertion ends only this helper, so the calling test goes on after a failed
        // delivery.
        ASSERT_EQ(deliverText(desktop, window, 0, text).answer, 0);
    }
};

}  // namespace

TEST(LifecycleBeforeInit, TheTimerTicksAndPassesRunButNothingIsReceived) {
    SimDesktop desktop;
    Host alpha(desktop, u"Alpha", /*initialise=*/false);
    EXPECT_TRUE(alpha.control->timerEnabled());
    EXPECT_FALSE(alpha.control->initialised());
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));

    deliverText(desktop, alpha.hwnd, 0, "too early");
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);

    alpha.control->Trace(1);
    // The pass traces idle records too, so this one makes a pass visible as exactly one log line.
    alpha.connections().Add(5);
    // Ticks 1 to 99 must leave no file; the 100th runs the pass, writes the line for record 5 and
    // puts the tick count back to 0.
    alpha.tick(99);
    EXPECT_TRUE(desktop.files().empty());
    alpha.tick();
    EXPECT_EQ(alpha.control->tickCount(), 0);
    // No local name yet: the file is named without one.
    EXPECT_EQ(logLines(desktop, u"Msg20240105_0905.log").size(), 1u);
    EXPECT_TRUE(alpha.sink.events.empty());
}

TEST_F(LifecycleTest, NoHeartBeatStopsTheWholeTimerUntilALaterInitStartsIt) {
    EXPECT_TRUE(alpha.control->timerEnabled());
    alpha.control->init(u"Alpha", alpha.hwnd, /*NoHeartBeat=*/true);
    EXPECT_FALSE(alpha.control->timerEnabled());

    // Tracing and a record are set up so that a pass, if one ran in the 300 ticks below, would
    // leave a log file.
    alpha.control->Trace(1);
    alpha.connections().Add(5);
    queueUnitData(alpha.hwnd, "held");
    const auto ticksBefore = alpha.control->tickCount();
    alpha.tick(300);
    EXPECT_TRUE(alpha.sink.events.empty());
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 1u) << "still received, never dispatched";
    EXPECT_EQ(alpha.control->tickCount(), ticksBefore);
    EXPECT_TRUE(desktop.files().empty()) << "no heartbeat pass";

    alpha.control->init(u"Alpha", alpha.hwnd);
    EXPECT_TRUE(alpha.control->timerEnabled());
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"held")});
}

TEST_F(LifecycleTest, ASecondInitOnTheSameWindowTakesNothingOverAndRenamesLaterConnections) {
    Host beta(desktop, u"Beta");
    alpha.control->init(u"Alpha Renamed", alpha.hwnd);
    EXPECT_TRUE(alpha.thread.isHooked(alpha.hwnd));

    queueUnitData(alpha.hwnd, "once");
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"once")});

    ASSERT_EQ(alpha.control->openConnection(1, u"Beta"), kvos::resOk);
    beta.tick();
    const auto requests = beta.sink.take();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(beta.record(requests[0].ConId).RemoteName, u"Alpha Renamed");

    // Taken over once, so one quit gives it back.
    alpha.control->quit();
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    EXPECT_FALSE(alpha.state().reception.isTakenOver(alpha.hwnd));
}

TEST_F(LifecycleTest, AfterQuitCopyDataReachesOnlyTheHostWindowUntilInitTakesItOverAgain) {
    int copyDataSeenByHost = 0;
    // The answer 5 differs from the 0 given for other messages, so the checks below can tell that
    // this procedure produced it.
    alpha.thread.setWindowProc(alpha.hwnd, [&](const kvos::WindowMessage& m) {
        if (m.message != kvos::WM_COPYDATA_MESSAGE) return kvos::LResult{0};
        ++copyDataSeenByHost;
        return kvos::LResult{5};
    });
    alpha.control->quit();
    EXPECT_FALSE(alpha.control->hooked());
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));

    EXPECT_EQ(deliverText(desktop, alpha.hwnd, 0, "while released").answer, 5);
    EXPECT_EQ(copyDataSeenByHost, 1);
    alpha.tick();
    EXPECT_TRUE(alpha.sink.events.empty());
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);

    alpha.control->init(u"Alpha", alpha.hwnd);
    EXPECT_TRUE(alpha.thread.isHooked(alpha.hwnd));
    // While taken over, a message is both queued for the control and passed to the host's
    // procedure, whose 5 is still what the sender gets.
    EXPECT_EQ(deliverText(desktop, alpha.hwnd, 0, "back").answer, 5);
    EXPECT_EQ(copyDataSeenByHost, 2);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"back")});
}

TEST_F(LifecycleTest, EventsGoToTheLatestLiveControlOfTheThread) {
    RecordingSink secondSink, thirdSink;
    // Neither new control calls init. `alpha.control` goes on holding the window, yet its texts go
    // to the third sink, because dispatch follows the thread's active control and not the holder
    // of the window.
    auto second = kvos::uctrlKVOS::create(alpha.thread, &secondSink);
    auto third = kvos::uctrlKVOS::create(alpha.thread, &thirdSink);
    EXPECT_EQ(alpha.state().activeControl(), third);

    queueUnitData(alpha.hwnd, "to the third");
    alpha.tick();
    EXPECT_EQ(thirdSink.take(), std::vector<Event>{unitData(u"to the third")});
    EXPECT_TRUE(secondSink.events.empty());
    EXPECT_TRUE(alpha.sink.events.empty());

    // Tearing down one that is not active changes nothing.
    std::weak_ptr<kvos::uctrlKVOS> secondWatch = second;
    // `second` is the only owning pointer here, so the watch expires only if the thread state
    // shares no ownership.
    second.reset();
    EXPECT_TRUE(secondWatch.expired()) << "the thread state keeps no control alive";
    EXPECT_EQ(alpha.state().activeControl(), third);

    // Tearing down the active one passes the role to the latest still alive.
    std::weak_ptr<kvos::uctrlKVOS> thirdWatch = third;
    third.reset();
    EXPECT_TRUE(thirdWatch.expired());
    EXPECT_EQ(alpha.state().activeControl(), alpha.control);
    queueUnitData(alpha.hwnd, "to the first");
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"to the first")});

    // Taken while the control exists, since `alpha.state()` goes through `alpha.control`, which is
    // null after the reset.
    kvos::ModWM& state = alpha.state();
    alpha.control.reset();
    EXPECT_EQ(state.activeControl(), nullptr);
}

TEST_F(LifecycleTest, TearingDownTheControlThatHoldsTheWindowGivesItBack) {
    kvos::ModWM& state = alpha.state();
    // No quit comes first: destruction alone has to release the window.
    alpha.control.reset();
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    deliverText(desktop, alpha.hwnd, 0, "after teardown");
    EXPECT_EQ(state.reception.rxQueue.nbData(), 0u);
}

TEST_F(LifecycleTest, TwoControlsHoldingOneWindowGiveItBackWhenTheLastGoes) {
    RecordingSink otherSink;
    auto other = kvos::uctrlKVOS::create(alpha.thread, &otherSink);
    // Same window as `alpha.control`, so two controls now hold it, and the hook may go only after
    // both have let go.
    other->init(u"Alpha", alpha.hwnd);

    alpha.control.reset();
    EXPECT_TRUE(alpha.thread.isHooked(alpha.hwnd));
    queueUnitData(alpha.hwnd, "still received");
    alpha.tick();
    EXPECT_EQ(otherSink.take(), std::vector<Event>{unitData(u"still received")});

    other.reset();
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
}

TEST_F(LifecycleTest, ASecondInitWithAnotherWindowGivesTheFirstBack) {
    Host beta(desktop, u"Beta");
    alpha.thread.setWindowProc(alpha.hwnd, [](const kvos::WindowMessage& m) {
        return m.message == kvos::WM_COPYDATA_MESSAGE ? kvos::LResult{9} : kvos::LResult{0};
    });
    const kvos::Hwnd second = alpha.thread.createWindow(u"Alpha Two");
    alpha.control->init(u"Alpha", second);
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    EXPECT_TRUE(alpha.thread.isHooked(second));

    EXPECT_EQ(deliverText(desktop, alpha.hwnd, 0, "first window").answer, 9);
    queueUnitData(second, "second window");
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"second window")});

    std::u16string data = u"from the second";
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    ASSERT_FALSE(desktop.deliveredCopyData().empty());
    // Outgoing messages carry the sender's window in wParam, so this shows that init also changed
    // the window the control sends from.
    EXPECT_EQ(desktop.deliveredCopyData().back().wParam, second);

    alpha.control->quit();
    EXPECT_FALSE(alpha.thread.isHooked(second));
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    EXPECT_EQ(deliverText(desktop, alpha.hwnd, 0, "own procedure intact").answer, 9);
}

TEST_F(LifecycleTest, ARefusedTakeOverIsNotReportedAndALaterInitWithItsOwnWindowWorks) {
    auto& elsewhere = desktop.createThread("elsewhere");
    const kvos::Hwnd foreign = elsewhere.createWindow(u"Foreign");
    // Releases alpha's window first, so the hook checked after the last init has to come from that
    // init and not from the Host constructor.
    alpha.control->quit();

    EXPECT_NO_THROW(alpha.control->init(u"Alpha", foreign));
    EXPECT_FALSE(elsewhere.isHooked(foreign));

    alpha.control->init(u"Alpha", alpha.hwnd);
    EXPECT_TRUE(alpha.thread.isHooked(alpha.hwnd));
    queueUnitData(alpha.hwnd, "received");
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"received")});
}

TEST_F(LifecycleTest, AControlReleasedFromItsOwnEventIsGoneAtOnce) {
    // Destroys the control while its own tick is still raising the event. The sink belongs to
    // `alpha`, not to the control, so the recorded events outlive it.
    alpha.sink.onEvent = [&](const Event&) { alpha.control.reset(); };
    queueUnitData(alpha.hwnd, "a");
    queueUnitData(alpha.hwnd, "b");
    alpha.tick();
    EXPECT_EQ(alpha.sink.events, std::vector<Event>{unitData(u"a")});
    EXPECT_EQ(alpha.control, nullptr);
    EXPECT_FALSE(alpha.thread.isHooked(alpha.hwnd));
    EXPECT_EQ(alpha.thread.timerCount(), 0u);
}

// With two controls on one thread, the host releases the newer from its
// event: the rest of the items, and the tick's pass, go to the older one.
TEST_F(LifecycleTest, TheRestOfTheTickGoesToTheControlActiveAfterARelease) {
    Host beta(desktop, u"Beta");
    ASSERT_EQ(establish(alpha, 5, beta), 99);
    RecordingSink newerSink;
    auto newer = kvos::uctrlKVOS::create(alpha.thread, &newerSink);
    newerSink.onEvent = [&](const Event&) { newer.reset(); };
    alpha.tickToPass();                // counts the handshake: no heartbeat due yet
    desktop.destroyWindow(beta.hwnd);  // the next one fails: reason 3

    queueUnitData(alpha.hwnd, "first");
    queueUnitData(alpha.hwnd, "second");
    alpha.thread.setAcceptPosts(false);  // both items wait for one tick
    alpha.tickToPass();
    EXPECT_EQ(newerSink.events, std::vector<Event>{unitData(u"first")});
    EXPECT_EQ(newer, nullptr);
    // Queued items are dispatched before the heartbeat pass. The older control therefore gets
    // `second` first, and then the failed heartbeat to beta's destroyed window closes connection
    // 5, all within the tick that began with the newer control.
    EXPECT_EQ(alpha.sink.take(), (std::vector<Event>{unitData(u"second"), closed(5, kvos::reasonHeartBeatLost)}));
}
// The host releases the thread's only control from its first event: the
// items behind it stay queued, untraced, for a control created later.
TEST_F(LifecycleTest, ItemsBehindTheReleaseOfTheLastControlWaitForTheNextOne) {
    // With tracing on, a dropped item would write a log line, so the empty file list below means b
    // and c were kept.
    alpha.control->Trace(1);
    alpha.sink.onEvent = [&](const Event&) { alpha.control.reset(); };
    queueUnitData(alpha.hwnd, "a");
    queueUnitData(alpha.hwnd, "b");
    queueUnitData(alpha.hwnd, "c");
    kvos::ModWM& state = alpha.state();
    alpha.tick();
    ASSERT_EQ(alpha.control, nullptr);
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"a")});
    EXPECT_EQ(state.reception.rxQueue.nbData(), 2u);
    EXPECT_TRUE(desktop.files().empty()) << "nothing was dropped";

    RecordingSink laterSink;
    const auto later = kvos::uctrlKVOS::create(alpha.thread, &laterSink);
    // The release gave the window back, so the new control takes it again; the two waiting items
    // need no new delivery, as they are still in the thread's queue.
    later->init(u"Alpha", alpha.hwnd);
    alpha.tick();
    EXPECT_EQ(laterSink.take(), (std::vector<Event>{unitData(u"b"), unitData(u"c")}));
}
