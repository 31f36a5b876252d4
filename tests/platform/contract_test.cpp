// The platform contract: what the core relies on from any platform, held
// against the simulated desktop natively and against Win32 under Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform_under_test.h"

namespace kvos::contract {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '.';
    return out;
}

// There is no default case, so a compiler that checks switches can point out an outcome added
// later; the last return is for values that match no name.
const char* outcomeName(DeliveryOutcome outcome) {
    switch (outcome) {
        case DeliveryOutcome::answered: return "answered";
        case DeliveryOutcome::noSuchWindow: return "noSuchWindow";
        case DeliveryOutcome::timedOut: return "timedOut";
    }
    return "?";
}

class PlatformContract : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so each has a platform of its own.
    // The threads are locals of the test body and are gone before this member is destroyed.
    std::unique_ptr<PlatformUnderTest> platform = makePlatformUnderTest();

    // Sends from `from` and returns what came back.
    static Delivery send(TestThread& from, Hwnd destination, std::uint32_t dwData, std::chrono::milliseconds wait) {
        Delivery delivery;
        // The payload is 8 bytes, the seven letters and the zero, which is the 8 the tests pass to
        // copyDataAnswer. The 0 after the destination means that no window is named as the sender.
        from.run([&](Platform& p) { delivery = p.sendCopyData({destination, 0, dwData, "payload\0"s}, wait); });
        return delivery;
    }
};

// ---- finding windows --------------------------------------------------------

TEST_F(PlatformContract, TitlesMatchIgnoringCase) {
    auto owner = platform->startThread(u"owner");
    auto seeker = platform->startThread(u"seeker");
    // Goes on the end of the created titles and of the queries alike, so that a window from
    // elsewhere with a similar title is not found.
    const std::u16string suffix = platform->uniqueTitle(u"");
    const Hwnd window = owner->createWindow(u"kvos \u00c4rger caf\u00e9" + suffix);
    const Hwnd outside = owner->createWindow(u"kvos \u03a9" + suffix);
    static const struct {
        std::u16string query;
        bool found;
    } cases[] = {
        {u"kvos \u00c4rger caf\u00e9", true},
        {u"KVOS \u00c4RGER CAF\u00c9", true},
        {u"kvos \u00e4rger caf\u00e9", true},
        {u"kvos Arger cafe", false},
        {u"kvos \u00c4rger", false},
        {u"kvos \u00c4rger caf\u00e9s", false},
        // Looked up in the ANSI code page, which lacks omega: as "?".
        {u"kvos \u03a9", false},
    };
    for (const auto& c : cases) {
        Hwnd found = 0;
        seeker->run([&](Platform& p) { found = p.findWindow(c.query + suffix); });
        // A query that should fail must give 0, so finding some other window, the omega one
        // included, is a failure as well.
        EXPECT_EQ(found, c.found ? window : 0) << narrow(c.query) << " (the omega window is " << outside << ")";
    }
}

TEST_F(PlatformContract, AWindowHasTheTitleFindWindowWouldMatch) {
    auto owner = platform->startThread(u"owner");
    auto asker = platform->startThread(u"asker");
    const std::u16string title = u"kvos Titled" + platform->uniqueTitle(u"");
    const Hwnd window = owner->createWindow(title);
    // The second title replaces the first 11 units, the length of "kvos Titled", with the same
    // letters in the other case and keeps the unique rest. The others are one unit too long, one
    // too short, and empty.
    const struct {
        std::u16string title;
        bool has;
    } cases[] = {{title, true}, {u"KVOS tITLED" + title.substr(11), true}, {title + u"x", false},
                 {title.substr(0, title.size() - 1), false}, {u"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.title));
        // Starts as the opposite of what is expected, so a call that leaves it alone cannot pass.
        bool has = !c.has;
        asker->run([&](Platform& p) { has = p.hasTitle(window, c.title); });
        EXPECT_EQ(has, c.has);
    }
    owner->destroyWindow(window);
    bool hasAfter = true;
    asker->run([&](Platform& p) { hasAfter = p.hasTitle(window, title); });
    EXPECT_FALSE(hasAfter) << "a destroyed window has no title";
}

TEST_F(PlatformContract, AWindowsTitleIsReadAsItWasGiven) {
    auto owner = platform->startThread(u"owner");
    auto asker = platform->startThread(u"asker");
    // The 400 extra letters make the title longer than a buffer of a common small size, so a read
    // that cuts it short shows up.
    const std::u16string title = u"kvos Read Title " + platform->uniqueTitle(u"") + std::u16string(400, u'x');
    const Hwnd window = owner->createWindow(title);
    std::u16string read;
    asker->run([&](Platform& p) { read = p.windowTitle(window); });
    EXPECT_EQ(read, title) << "longer than a first guess at its length";
    // While the owner hangs it handles no messages, so a read that had to ask the window could not
    // get its title. The owner is resumed before the check, so the rest of the test has a running
    // thread again.
    owner->hang();
    asker->run([&](Platform& p) { read = p.windowTitle(window); });
    owner->resume();
    EXPECT_EQ(read, title) << "read without asking the hung window";
    owner->destroyWindow(window);
    asker->run([&](Platform& p) { read = p.windowTitle(window); });
    EXPECT_EQ(read, u"") << "a destroyed window";
}

TEST_F(PlatformContract, TheTimersWindowIsNotFoundByTheEmptyTitle) {
    auto thread = platform->startThread(u"timers");
    std::unique_ptr<Timer> timer;
    int ticks = 0;
    thread->run([&](Platform& p) { timer = p.createTimer(10ms, true, [&ticks] { ++ticks; }); });
    // The first tick shows that the timer is running, so whatever window it may use exists before
    // the search.
    ASSERT_TRUE(thread->runUntil([&] { return ticks > 0; }));

    // An empty title is looked up like any other.
    Hwnd found = 0;
    thread->run([&](Platform& p) { found = p.findWindow(u""); });
    // Another program may well have a window without a title, so finding one is allowed; it just
    // must not belong to this thread.
    EXPECT_FALSE(found != 0 && thread->ownsWindow(found)) << "the empty title found " << found;
    // The callback writes to ticks, a local that goes before the thread does, so the timer has to
    // end first, on the thread that runs it.
    thread->run([&](Platform&) { timer.reset(); });
}

// ---- sending WM_COPYDATA ----------------------------------------------------

TEST_F(PlatformContract, ADestroyedWindowIsNoSuchWindow) {
    auto owner = platform->startThread(u"owner");
    auto sender = platform->startThread(u"sender");
    const Hwnd window = owner->createWindow(platform->uniqueTitle(u"kvos gone"));
    // A first send that is answered shows that the window could be reached, so the later failure
    // comes from its destruction.
    ASSERT_EQ(send(*sender, window, 3, 5s).answer, testwindow::copyDataAnswer(3, 8));
    owner->destroyWindow(window);

    // A handle that was valid once and the null handle must give the same outcome, well before the
    // 5 seconds are over.
    for (const Hwnd destination : {window, Hwnd{0}}) {
        const Delivery delivery = send(*sender, destination, 3, 5s);
        EXPECT_EQ(delivery.outcome, DeliveryOutcome::noSuchWindow)
            << destination << ": " << outcomeName(delivery.outcome);
    }
}

TEST_F(PlatformContract, AHungWindowTimesOutAndAnswersOnceItRunsAgain) {
    auto owner = platform->startThread(u"owner");
    auto sender = platform->startThread(u"sender");
    const Hwnd window = owner->createWindow(platform->uniqueTitle(u"kvos hung"));

    owner->hang();
    // Returns after about 200 ms without an answer, since the owner handles nothing until resume.
    // The short wait keeps the test quick.
    const Delivery hung = send(*sender, window, 4, 200ms);
    owner->resume();
    EXPECT_EQ(hung.outcome, DeliveryOutcome::timedOut) << outcomeName(hung.outcome);

    // One timeout must not mark the window as dead: the same send, with time enough, gets the
    // usual answer.
    const Delivery again = send(*sender, window, 4, 5s);
    EXPECT_EQ(again.outcome, DeliveryOutcome::answered) << outcomeName(again.outcome);
    EXPECT_EQ(again.answer, testwindow::copyDataAnswer(4, 8));
}

TEST_F(PlatformContract, TwoThreadsSendingToEachOtherAtOnceBothGetAnswered) {
    auto a = platform->startThread(u"a");
    auto b = platform->startThread(u"b");
    const Hwnd windowA = a->createWindow(platform->uniqueTitle(u"kvos crossing a"));
    const Hwnd windowB = b->createWindow(platform->uniqueTitle(u"kvos crossing b"));
    // Each send waits while the other's arrives at the sender's own window:
    // both are answered only if a thread still takes what is sent to it
    // while it waits; otherwise each waits out the other's timeout.
    Delivery fromA, fromB;
    // The sends have to overlap. One after the other, each would find the other thread idle and
    // the test would show nothing about crossing.
    platform->runAtOnce(
        *a, [&](Platform& p) { fromA = p.sendCopyData({windowB, windowA, 1, "crossing\0"s}, 5s); },
        *b, [&](Platform& p) { fromB = p.sendCopyData({windowA, windowB, 2, "crossing\0"s}, 5s); });

    EXPECT_EQ(fromA.outcome, DeliveryOutcome::answered) << outcomeName(fromA.outcome);
    // The length is 9, eight letters and the zero. The two sends carry 1 and 2, so answers handed
    // to the wrong sender would not match.
    EXPECT_EQ(fromA.answer, testwindow::copyDataAnswer(1, 9));
    EXPECT_EQ(fromB.outcome, DeliveryOutcome::answered) << outcomeName(fromB.outcome);
    EXPECT_EQ(fromB.answer, testwindow::copyDataAnswer(2, 9));
}

// Answers each WM_COPYDATA early, twice over, then returns lateAnswer; notes
// what answerSender said each time.
class EarlyAnswer : public WindowHook {
public:
    // The values 41, 42 (the second early try) and 99 differ, so the answer a sender receives
    // tells which of the three reached it.
    static constexpr LResult earlyAnswer = 41;
    static constexpr LResult lateAnswer = 99;
    // Set on the owner's thread before the hook is installed, because windowProc uses it without a
    // check.
    Platform* platform = nullptr;
    std::vector<bool> given;

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override {
        if (message.message != WM_COPYDATA_MESSAGE) return passOn();
        // answerSender tells whether the answer went out. Once it did, the sender has its result,
        // and the value returned below no longer reaches it; otherwise that value is the answer.
        given.push_back(platform->answerSender(earlyAnswer));
        given.push_back(platform->answerSender(earlyAnswer + 1));
        return lateAnswer;
    }
};

// Passes each WM_COPYDATA on to another window of its thread, as a send of
// the platform, and returns 5.
class Forwarder : public WindowHook {
public:
    Platform* platform = nullptr;
    Hwnd to = 0;
    Delivery forwarded;

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override {
        if (message.message != WM_COPYDATA_MESSAGE) return passOn();
        // The target window belongs to this same thread, so its procedure runs nested inside this
        // send while the outer sender is still waiting for the 5.
        forwarded = platform->sendCopyData({to, 0, 1, "inner\0"s}, 5s);
        return 5;
    }
};

TEST_F(PlatformContract, AnEarlyAnswerReachesOnlyASenderOnAnotherThreadAndOnlyOnce) {
    auto owner = platform->startThread(u"owner");
    auto sender = platform->startThread(u"sender");
    const Hwnd early = owner->createWindow(platform->uniqueTitle(u"kvos early"));
    const Hwnd forwarding = owner->createWindow(platform->uniqueTitle(u"kvos forwarding"));
    EarlyAnswer answering;
    Forwarder forwarder;
    bool hooked = false;
    owner->run([&](Platform& p) {
        // Both pointers and the forwarding target are set before the hooks go in, since a hook can
        // be called from then on.
        answering.platform = forwarder.platform = &p;
        forwarder.to = early;
        hooked = p.hookWindow(early, answering) && p.hookWindow(forwarding, forwarder);
    });
    ASSERT_TRUE(hooked);
    // Read on the owner's thread, once it has finished the message.
    const auto given = [&] {
        std::vector<bool> seen;
        // The early answer frees the sender before the hook has noted its second try, so the list
        // is read by a function run on the owner's thread, after the message. The exchange also
        // empties it, so each check sees one send only.
        owner->run([&](Platform&) { seen = std::exchange(answering.given, {}); });
        return seen;
    };

    EXPECT_EQ(send(*sender, early, 1, 5s).answer, EarlyAnswer::earlyAnswer) << "from another thread";
    // The first try reaches the waiting sender and the second finds it already answered.
    EXPECT_EQ(given(), (std::vector<bool>{true, false}));

    // Within one thread no other thread is waiting to be freed, so both tries report false and the
    // sender gets the returned 99.
    EXPECT_EQ(send(*owner, early, 1, 5s).answer, EarlyAnswer::lateAnswer) << "from its own thread";
    EXPECT_EQ(given(), (std::vector<bool>{false, false}));

    // Sent on by the owner while it handles another thread's message: the
    // early answer must not go to that other sender.
    EXPECT_EQ(send(*sender, forwarding, 1, 5s).answer, 5);
    // Two refusals here and the 5 above belong together: had an early try succeeded, the outer
    // sender would have received 41 in place of the forwarder's own answer.
    EXPECT_EQ(given(), (std::vector<bool>{false, false}));
    owner->run([&](Platform&) { EXPECT_EQ(forwarder.forwarded.answer, EarlyAnswer::lateAnswer); });

    // The hooks are locals that are destroyed before the owner thread and its windows, so they
    // must leave the windows first.
    owner->run([&](Platform& p) {
        p.unhookWindow(forwarding, forwarder);
        p.unhookWindow(early, answering);
    });
}

// ---- chained window procedures ----------------------------------------------

// A procedure in a window's chain that notes the probe in a shared log and
// changes the answer on its way back, so the answer shows the order too.
class ChainLink : public WindowHook {
public:
    // The log is held by reference so that several links write to one list, whose order is then
    // the order of the calls. It must outlive the links.
    ChainLink(std::string name, std::vector<std::string>& log, std::function<LResult(LResult)> change)
        : name_(std::move(name)), log_(log), change_(std::move(change)) {}

    // The name is noted on the way down, before passOn, and the answer is changed on the way up.
    // The procedure on top is therefore first in the log and last to change the answer.
    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override {
        if (message.message != testwindow::probeMessage) return passOn();
        log_.push_back(name_);
        return change_(passOn());
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::function<LResult(LResult)> change_;
};

using Log = std::vector<std::string>;

// A window taken over through the Platform ("take-over": times ten) with a
// host's subclass ("host": plus one) below or on top.
struct ChainedWindow {
    // The order of the members matters: the log comes before the links that refer to it, and the
    // thread comes after them, so it is destroyed first, while the hooks its window may still call
    // exist.
    Log log;
    // Times ten and plus one give different results in each order: from 7, host below gives (7 +
    // 1) * 10 = 80, and host on top gives 7 * 10 + 1 = 71.
    ChainLink takeOver{"take-over", log, [](LResult below) { return below * 10; }};
    ChainLink host{"host", log, [](LResult below) { return below + 1; }};
    std::unique_ptr<TestThread> thread;
    Hwnd window = 0;

    // Whichever is installed last ends up on top. The hook is checked with EXPECT because the
    // ASSERT macros return from the function, which a constructor does not allow.
    ChainedWindow(PlatformUnderTest& platform, bool hostFirst) : thread(platform.startThread(u"chain")) {
        window = thread->createWindow(platform.uniqueTitle(u"kvos chain"));
        if (hostFirst) thread->addHostSubclass(window, host);
        bool hooked = false;
        thread->run([&](Platform& p) { hooked = p.hookWindow(window, takeOver); });
        EXPECT_TRUE(hooked);
        if (!hostFirst) thread->addHostSubclass(window, host);
    }

    void unhookTakeOver() {
        thread->run([&](Platform& p) { p.unhookWindow(window, takeOver); });
    }

    // Clears the log first, so that it holds the path of this one probe and nothing from earlier
    // ones.
    LResult probe() {
        log.clear();
        return thread->sendMessage(window, testwindow::probeMessage);
    }
};

TEST_F(PlatformContract, TheProcedureOnTopSeesAMessageFirstAndAnswersLast) {
    // Each row states the order in two ways, by the log on the way down and by the answer on the
    // way up, so a chain that is right in one direction only still fails.
    static const struct {
        const char* label;
        bool hostFirst;
        Log order;
        LResult answer;
    } cases[] = {
        {"host below the take-over", true, {"take-over", "host"}, (testwindow::probeAnswer + 1) * 10},
        {"host on top of the take-over", false, {"host", "take-over"}, testwindow::probeAnswer * 10 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChainedWindow chain(*platform, c.hostFirst);
        EXPECT_EQ(chain.probe(), c.answer);
        EXPECT_EQ(chain.log, c.order);
        chain.unhookTakeOver();
        if (!c.hostFirst) chain.thread->removeHostSubclass(chain.window, chain.host);
    }
}

TEST_F(PlatformContract, ATakeOverAndAHostsSubclassEachLeaveTheOtherWorking) {
    // One of the two leaves, the probe must still pass through the one that stays, and then that
    // one leaves too. The hard row is the take-over leaving from beneath the host: simply putting
    // the window's old procedure back would cut off the host on top.
    static const struct {
        const char* label;
        bool hostFirst;
        bool takeOverLeaves;
        Log remaining;
        LResult answer;
    } cases[] = {
        {"take-over leaves, host below stays", true, true, {"host"}, testwindow::probeAnswer + 1},
        {"take-over leaves, host on top stays", false, true, {"host"}, testwindow::probeAnswer + 1},
        {"host on top leaves, take-over stays", false, false, {"take-over"}, testwindow::probeAnswer * 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChainedWindow chain(*platform, c.hostFirst);
        if (c.takeOverLeaves) chain.unhookTakeOver();
        else chain.thread->removeHostSubclass(chain.window, chain.host);
        EXPECT_EQ(chain.probe(), c.answer);
        EXPECT_EQ(chain.log, c.remaining);

        if (c.takeOverLeaves) chain.thread->removeHostSubclass(chain.window, chain.host);
        else chain.unhookTakeOver();
        // With both gone the window's own answer comes back unchanged, so neither removal put the
        // other's procedure back.
        EXPECT_EQ(chain.probe(), testwindow::probeAnswer) << "with both gone";
        EXPECT_EQ(chain.log, Log{});
    }
}

// ---- timers -----------------------------------------------------------------

TEST_F(PlatformContract, ATimerDestroyedInItsOwnCallbackTicksNoMore) {
    auto thread = platform->startThread(u"timers");
    std::unique_ptr<Timer> selfDestroying, other;
    int ticks = 0, otherTicks = 0;
    thread->run([&](Platform& p) {
        selfDestroying = p.createTimer(10ms, true, [&] {
            // Counted before the reset, because destroying the timer may destroy this very
            // callback, after which its captures must not be used.
            ++ticks;
            selfDestroying.reset();
        });
        other = p.createTimer(10ms, true, [&] { ++otherTicks; });
    });
    // The other timer, as fast, goes on ticking meanwhile.
    ASSERT_TRUE(thread->runUntil([&] { return otherTicks >= 5; }));
    // Five ticks of a timer with the same period leave ample time for a second tick, had the
    // destroyed one still been running.
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(selfDestroying, nullptr);
    thread->run([&](Platform&) { other.reset(); });
}

// ---- posted callbacks and the steady clock -------------------------------------

TEST_F(PlatformContract, PostedCallbacksRunLaterOnTheThreadInTheOrderPosted) {
    auto thread = platform->startThread(u"poster");
    std::vector<int> ran;
    bool ranInsideThePost = false;
    thread->run([&](Platform& p) {
        ASSERT_TRUE(p.postToThread([&] { ran.push_back(1); }));
        ASSERT_TRUE(p.postToThread([&] { ran.push_back(2); }));
        // Read after both posts but still inside the same function, so a post that ran its
        // callback on the spot would be caught.
        ranInsideThePost = !ran.empty();
    });
    EXPECT_FALSE(ranInsideThePost);
    ASSERT_TRUE(thread->runUntil([&] { return ran.size() == 2; }));
    // The thread appends to one list, so the values show the order of the calls as well as that
    // each ran once.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(PlatformContract, APostedCallbackComesBeforeADueTimer) {
    auto thread = platform->startThread(u"poster");
    std::vector<std::string> order;
    std::unique_ptr<Timer> timer;
    thread->run([&](Platform& p) {
        timer = p.createTimer(10ms, true, [&] { order.push_back("tick"); });
        // Long enough for the timer to be due before the loop looks again.
        std::this_thread::sleep_for(50ms);
        // By now the 10 ms timer has been due for some 40 ms and the callback is brand new, so a
        // loop that served the oldest first would tick first.
        p.postToThread([&] { order.push_back("posted"); });
    });
    // Waits for two entries, so that the timer is known to have ticked at all and "posted" is not
    // first merely for being alone.
    ASSERT_TRUE(thread->runUntil([&] { return order.size() >= 2; }));
    EXPECT_EQ(order.front(), "posted");
    thread->run([&](Platform&) { timer.reset(); });
}

TEST_F(PlatformContract, TheSteadyClockNeverGoesBackAndMovesWhileTimersTick) {
    auto thread = platform->startThread(u"clock");
    std::vector<std::chrono::milliseconds> readings;
    std::unique_ptr<Timer> timer;
    thread->run([&](Platform& p) {
        readings.push_back(p.steadyClock());
        // The callback keeps using p after run has returned, so this relies on the platform object
        // living as long as its thread.
        timer = p.createTimer(10ms, true, [&] { readings.push_back(p.steadyClock()); });
    });
    ASSERT_TRUE(thread->runUntil([&] { return readings.size() > 10; }));
    thread->run([&](Platform&) { timer.reset(); });
    // Equal neighbours count as sorted, so a coarse clock may repeat a reading. The next check
    // then asks for some progress over the ten or more ticks.
    EXPECT_TRUE(std::is_sorted(readings.begin(), readings.end()));
    EXPECT_GT(readings.back(), readings.front());
}

// ---- time of day --------------------------------------------------------------

// The numbers in a text, in order, each with how many digits it had.
std::vector<std::pair<int, std::size_t>> numbersIn(std::u16string_view text) {
    std::vector<std::pair<int, std::size_t>> numbers;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] < u'0' || text[i] > u'9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        int value = 0;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
        numbers.emplace_back(value, i - start);
    }
    return numbers;
}

TEST_F(PlatformContract, TheTimeFormatShowsHourMinuteAndSecond) {
    auto thread = platform->startThread(u"clock");
    // The times cover single digits that need a leading zero, an hour past noon, the hour after
    // midnight, the hour after noon, and the last second of the day.
    static const LocalTime times[] = {
        {2024, 1, 5, 9, 5, 7}, {2024, 1, 5, 13, 0, 9}, {2024, 1, 5, 0, 15, 0},
        {2024, 1, 5, 12, 30, 0}, {2024, 1, 5, 23, 59, 59},
    };
    for (const auto& time : times) {
        std::u16string text;
        thread->run([&](Platform& p) { text = p.formatTime(time); });
        SCOPED_TRACE(narrow(text));
        const auto numbers = numbersIn(text);
        // A date in the text would add numbers of its own. The assertion also guards the indexes
        // used below.
        ASSERT_EQ(numbers.size(), 3u) << "the time of day alone";
        // The hour on a twelve-hour clock: 0 and 12 both become 12, and 13 becomes 1.
        const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
        // Takes any letter, or any unit beyond ASCII, as a morning or afternoon mark, so that
        // marks in other scripts count too.
        const bool hasDesignator = std::any_of(text.begin(), text.end(), [](char16_t c) {
            return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c > 0x7F;
        });
        // The format depends on the locale, so 13:00:09 may show 13, or 1 with a mark; a bare 1
        // would be ambiguous and fails. The hour's digit count is left open.
        EXPECT_TRUE(numbers[0].first == time.hour || (numbers[0].first == hour12 && hasDesignator))
            << "hour " << numbers[0].first << " for " << time.hour;
        // Minutes and seconds need two digits in every format: minute 5 has to appear as "05",
        // which gives {5, 2}.
        EXPECT_EQ(numbers[1], std::make_pair(time.minute, std::size_t{2}));
        EXPECT_EQ(numbers[2], std::make_pair(time.second, std::size_t{2}));
    }

    LocalTime now;
    std::u16string nowText;
    // The text is made from the stored reading and not from a second look at the clock, so the two
    // cannot differ by a second that passes in between.
    thread->run([&](Platform& p) {
        now = p.localTime();
        nowText = p.formatTime(now);
    });
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31) << now.month << "/" << now.day;
    EXPECT_TRUE(now.hour >= 0 && now.hour < 24 && now.minute >= 0 && now.minute < 60 && now.second >= 0 &&
                now.second < 60)
        << now.hour << ":" << now.minute << ":" << now.second;
    const auto numbers = numbersIn(nowText);
    ASSERT_EQ(numbers.size(), 3u) << narrow(nowText);
    // The hour is left out here, since its form varies with the locale and the fixed times above
    // have covered it.
    EXPECT_EQ(numbers[1].first, now.minute);
    EXPECT_EQ(numbers[2].first, now.second);
}

}  // namespace
}  // namespace kvos::contract
