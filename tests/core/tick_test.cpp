// The timer tick: how many items one tick takes, in which order they are
// dispatched, the message box for unknown types, nested ticks, items the
// tick cannot use, and the heartbeat cadence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos::testing;
using kvos::sim::SimDesktop;

namespace {

// Each test feeds texts to a control on a simulated desktop, steps the timer by hand, and compares
// what came out: events in the recording sink, message boxes on the simulated thread, lines in the
// trace file. Items are normally queued before the tick, since the dispatch is what is being
// observed. Taking the recorded events also empties the sink, so a comparison covers only what
// happened since the one before. Tests that count trace lines, or expect no trace file at all,
// switch tracing on first.
const std::u16string alphaLog = u"MsgAlpha20240105_0905.log";
// Decodes under any type other than 0, so an unknown type reaches dispatch.
const std::string fields = "Beta|1|2|Alpha|3|4|x";

// Counts lines, not occurrences: a line that holds the part twice counts once, and an empty log
// gives 0.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

struct TickTest : ::testing::Test {
    SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};

    // A failed ASSERT_EQ leaves only this helper, so the calling test is marked as failed but
    // still runs on to its tick.
    void queue(std::uint64_t type, const std::string& text) {
        ASSERT_EQ(deliverText(desktop, alpha.hwnd, type, text).answer, 0);
    }
    std::vector<std::string> log() const { return logLines(desktop, alphaLog); }
};

}  // namespace

TEST_F(TickTest, AnEmptyQueueOnlyAdvancesTickCount) {
    // With tracing on, the empty file list at the end means that an idle tick writes nothing; with
    // tracing off it would prove little.
    alpha.control->Trace(1);
    alpha.tick();
    EXPECT_EQ(alpha.control->tickCount(), 1);
    alpha.tick();
    EXPECT_EQ(alpha.control->tickCount(), 2);
    EXPECT_TRUE(alpha.sink.events.empty());
    EXPECT_TRUE(alpha.thread.messageBoxes().empty());
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
    EXPECT_TRUE(desktop.files().empty());
}

TEST_F(TickTest, ItemsOfSeveralTypesAreHandledInArrivalOrderWithinOneTick) {
    Host beta(desktop, u"Beta");
    Host gamma(desktop, u"Gamma");
    const std::int32_t alphaId = establish(beta, 1, alpha);
    ASSERT_GE(alphaId, 0);

    ASSERT_EQ(beta.control->sendData(1, u"on the connection"), kvos::resOk);
    std::u16string unit = u"unit";
    ASSERT_EQ(beta.control->sendUnitData(u"Alpha", unit), kvos::resOk);
    ASSERT_EQ(gamma.control->openConnection(5, u"Alpha", u"hello"), kvos::resOk);
    // All three sends are still waiting here, so the events compared below come from the single
    // tick that follows.
    ASSERT_EQ(alpha.state().reception.rxQueue.nbData(), 3u);

    alpha.tick();
    const std::int32_t requestId = alphaId - 1;  // incoming ids count down
    EXPECT_EQ(alpha.sink.take(), (std::vector<Event>{dataArrival(alphaId, u"on the connection"), unitData(u"unit"),
                                                     connectionRequest(requestId, u"hello")}));
    EXPECT_EQ(alpha.record(requestId).RemoteName, u"Gamma");
    EXPECT_EQ(alpha.record(alphaId).RemoteName, u"Beta");
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);
}

TEST_F(TickTest, AnUnknownTypeShowsTheBoxAndTheItemsBehindItFollowInTheSameTick) {
    std::vector<std::size_t> eventsWhileOpen;
    // Records how many events the sink holds at the moment a box opens. The expected list {1} says
    // two things: exactly one box opened, and it did so after "before" was handled but ahead of
    // "after".
    alpha.thread.onMessageBox([&](const auto&) { eventsWhileOpen.push_back(alpha.sink.events.size()); });
    const std::uint64_t unknownTypes[] = {3, 4, 7, 9, 11, 255};
    for (const auto type : unknownTypes) {
        SCOPED_TRACE(type);
        eventsWhileOpen.clear();
        queue(0, "before");
        queue(type, fields);
        queue(0, "after");
        alpha.tick();
        EXPECT_EQ(eventsWhileOpen, std::vector<std::size_t>{1});
        EXPECT_EQ(alpha.sink.take(), (std::vector<Event>{unitData(u"before"), unitData(u"after")}));
        EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);
    }
    // Boxes pile up over the whole loop, unlike the events, so the six types must have left six
    // boxes.
    ASSERT_EQ(alpha.thread.messageBoxes().size(), std::size(unknownTypes));
    for (const auto& box : alpha.thread.messageBoxes()) {
        EXPECT_EQ(box.text, u"uctrlKVOS::Timer_Timer: Oops!");
        EXPECT_EQ(box.caption, u"kvos");
    }
}

TEST_F(TickTest, WhileTheBoxIsOpenFurtherUnknownTypesAreDroppedAndTraced) {
    alpha.control->Trace(1);
    bool nested = false;
    alpha.thread.onMessageBox([&](const auto&) {
        // The handler runs for every box. Without this guard, a box wrongly opened for type 4
        // would start the handler again from inside itself and recurse; with it, the failure shows
        // up as a box count of 2.
        if (nested) return;
        nested = true;
        queue(4, fields);
        queue(0, "inner");
        alpha.tick();
    });
    queue(3, fields);
    alpha.tick();
    EXPECT_EQ(alpha.thread.messageBoxes().size(), 1u);
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"inner")});
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // check that leaves the rest of the line open.
    EXPECT_EQ(lines[0].rfind("09:05:07 Alpha ERROR: dropped message of type 4", 0), 0u) << lines[0];

    // Once it is closed, the next unknown type opens a box again.
    queue(3, fields);
    // The handler is still installed, but its flag stays set from the first box, so this box opens
    // and closes without a nested tick.
    alpha.tick();
    EXPECT_EQ(alpha.thread.messageBoxes().size(), 2u);
}

TEST_F(TickTest, ANestedTickTakesCountedItemsAndTheOuterStopsWhenTheQueueRunsDry) {
    // Where a nested tick may start: inside the box, or inside host code.
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::vector<Event> expected;
    } cases[] = {
        {"from the message box",
         [&] {
             // This needs no guard against recursion, because only type 0 items are left behind
             // the unknown one and the nested tick opens no box.
             alpha.thread.onMessageBox([&](const auto&) { alpha.tick(); });
             queue(3, fields);
             queue(0, "a");
             queue(0, "b");
         },
         {unitData(u"a"), unitData(u"b")}},
        {"from an event handler",
         [&] {
             alpha.sink.onEvent = [&](const Event& event) {
                 // Only "a" starts a nested tick. That tick takes "b" and "c", so the outer one,
                 // begun with three items waiting, returns to an empty queue after handling just
                 // one.
                 if (event == unitData(u"a")) alpha.tick();
             };
             queue(0, "a");
             queue(0, "b");
             queue(0, "c");
         },
         {unitData(u"a"), unitData(u"b"), unitData(u"c")}},
    };
    alpha.control->Trace(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        const auto ticksBefore = alpha.control->tickCount();
        alpha.tick();
        EXPECT_EQ(alpha.sink.take(), c.expected);
        // The nested tick counts as well: one for the outer and one for the inner gives 2 in both
        // cases.
        EXPECT_EQ(alpha.control->tickCount(), ticksBefore + 2);
        EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);
        // Both hooks are cleared so that a case cannot act through the one arranged for its
        // predecessor.
        alpha.sink.onEvent = nullptr;
        alpha.thread.onMessageBox(nullptr);
    }
    EXPECT_TRUE(desktop.files().empty()) << "nothing was dropped";
}

TEST_F(TickTest, ItemsArrivingDuringADispatchWaitForTheNextOne) {
    // The host answers a text by sending one to its own window.
    bool handlingPing = false;
    bool echoHandledInsidePing = false;
    std::size_t queuedWhenSent = 0;
    alpha.sink.onEvent = [&](const Event& event) {
        // The flag is true only while the handler is busy with "ping", so sampling it here tells
        // whether the send dispatched "echo" on the spot. It would also stay false if "echo" never
        // came; the event comparison at the end rules that out.
        if (event == unitData(u"echo")) echoHandledInsidePing = handlingPing;
        if (event != unitData(u"ping")) return;
        handlingPing = true;
        std::u16string echo = u"echo";
        EXPECT_EQ(alpha.control->sendUnitData(u"Alpha", echo), kvos::resOk);
        // The count is 1 and not 2 because "ping" has already left the queue when its handler
        // runs, leaving "echo" alone in it.
        queuedWhenSent = alpha.state().reception.rxQueue.nbData();
        handlingPing = false;
    };
    queue(0, "ping");
    alpha.tick();
    EXPECT_EQ(queuedWhenSent, 1u);
    EXPECT_FALSE(echoHandledInsidePing);
    // The echo's own wake-up hands it over once the first dispatch is done,
    // before the timer's tick.
    EXPECT_EQ(alpha.sink.take(), (std::vector<Event>{unitData(u"ping"), unitData(u"echo")}));
}

TEST(TickUnusableItems, AreDroppedWithOneTraceLineAndTheNextItemIsStillHandled) {
    const struct {
        const char* label;
        std::uint64_t type;
        std::string text;
        std::function<void(Host&)> arrange;
    } cases[] = {
        {"data with too few separators", 10, "Beta|1|2|Alpha|3", nullptr},
        {"connect request with no separator", 1, "garbage", nullptr},
        {"window number beyond 32 bits", 10, "Beta|99999999999|2|Alpha|3|7|x", nullptr},
        {"connection id beyond 32 bits", 8, "Beta|1|2|Alpha|3|-3000000000|", nullptr},
        {"handler meets a counter at its limit", 10, "Beta|4242|3|Alpha|0|7|x",
         [](Host& host) {
             // The record is set up to match the item's fields: window 4242 and connection id 7.
             // With the counter already at 2147483647, one more message would not fit, and the
             // item is dropped without a data event.
             auto record = host.connections().Add(7);
             record->LocalConId = 7;
             record->RemoteHwnd = 4242;
             record->State = kvos::stateConnected;
             record->MsgReceived = std::numeric_limits<std::int32_t>::max();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh desktop for each case starts with no log file, so exactly one line can be
        // demanded every time.
        SimDesktop desktop;
        Host alpha(desktop, u"Alpha");
        if (c.arrange) c.arrange(alpha);
        alpha.control->Trace(1);
        deliverText(desktop, alpha.hwnd, c.type, c.text);
        // This item proves that the tick goes on: its event must be the only one, even though the
        // item ahead of it was dropped.
        deliverText(desktop, alpha.hwnd, 0, "next");
        alpha.tick();
        EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"next")});
        const auto lines = logLines(desktop, alphaLog);
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "09:05:07 Alpha ERROR: dropped message of type " + std::to_string(c.type);
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    }
}

TEST_F(TickTest, OneTickDrainsAHundredThousandItemsInOrder) {
    constexpr std::size_t items = 100'000;
    for (std::size_t n = 0; n < items; ++n) {
        queue(0, std::to_string(n));
        // Empties the desktop's list of delivered messages after items 0, 10000, 20000 and so on,
        // so it does not grow to a hundred thousand entries.
        if (n % 10'000 == 0) desktop.clearDeliveredCopyData();
    }
    // Replaces the recording sink with one that only counts and checks the order, which works
    // because the texts are the running numbers 0 to 99999.
    UnitDataCounter counter;
    alpha.control->setEvents(&counter);
    alpha.tick();
    EXPECT_EQ(counter.count, items);
    EXPECT_EQ(counter.outOfOrder, 0u);
    EXPECT_EQ(alpha.state().reception.rxQueue.nbData(), 0u);
}

TEST_F(TickTest, EveryHundredthTickRunsOnePassAfterTheItems) {
    alpha.control->Trace(1);
    alpha.connections().Add(5);
    // The trailing blank keeps the match to connection 5; without it, "con:50" would count too.
    const std::string statusLine = "HeartBeat: con:5 ";
    alpha.tick(99);
    EXPECT_EQ(countContaining(log(), statusLine), 0u);
    EXPECT_EQ(alpha.control->tickCount(), 99);

    // Starts at a value the handler cannot produce here, so a handler that never ran would leave
    // 99 and fail the check for 0. That 0 shows the item was handled before the pass wrote its
    // line.
    std::size_t linesWhenHandled = 99;
    alpha.sink.onEvent = [&](const Event&) { linesWhenHandled = countContaining(log(), statusLine); };
    queue(0, "on the hundredth");
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"on the hundredth")});
    EXPECT_EQ(linesWhenHandled, 0u);
    EXPECT_EQ(countContaining(log(), statusLine), 1u);

    // Ticks 101 to 199 add nothing, and tick 200 brings the second line.
    alpha.tick(99);
    EXPECT_EQ(countContaining(log(), statusLine), 1u);
    alpha.tick();
    EXPECT_EQ(countContaining(log(), statusLine), 2u);
}

TEST_F(TickTest, TwoControlsOnOneThreadGiveTheRegistryTwoPassesPerHundredTicks) {
    RecordingSink otherSink;
    // Declared after its sink, so on leaving the test this handle is released first, while the
    // sink still exists.
    const auto other = kvos::uctrlKVOS::create(alpha.thread, &otherSink);
    alpha.control->Trace(1);
    alpha.connections().Add(5);
    const std::string statusLine = "HeartBeat: con:5 ";
    alpha.tick(99);
    EXPECT_EQ(countContaining(log(), statusLine), 0u);
    alpha.tick();
    // One record yields two lines because each control reaches its own hundredth tick on the same
    // step and goes over the same record. Step 200 repeats this, which makes 4.
    EXPECT_EQ(countContaining(log(), statusLine), 2u);
    alpha.tick(100);
    EXPECT_EQ(countContaining(log(), statusLine), 4u);
}
