/*
 * Checks the simulated desktop that stands in for Windows in tests: window lookup, procedure
 * chains, copy-data delivery, code pages, timers, message boxes, thread state, clock and files.
 * Most window and timer tests share a fixture with one desktop, one thread and a log; procedures,
 * hooks and callbacks append to the log, and the test compares it with the exact order of calls.
 * Deliveries run the receiving chain before they return, so effects can be checked on the next
 * line. Timers run when a test calls fireTimers, which makes each order of events repeatable.
 */
#include "sim/sim_desktop.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvos::sim {
namespace {

using namespace std::chrono_literals;

// A hook that logs each call and then runs `body` (default: pass on).
class LoggingHook : public WindowHook {
public:
    // The log is held by reference and must outlive the hook. Hooks and host procedures write to
    // the same one, which is what shows their order relative to each other.
    LoggingHook(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    // Looked up at each call, so a test may set it after the hook is installed, and its lambda may
    // refer to the window or to other hooks.
    std::function<LResult(const WindowMessage&, const PassOn&)> body;

    // The entry is written before the body runs, so an upper hook is logged ahead of whatever it
    // passes on to. A body that does not call passOn ends the chain there, and its result becomes
    // the answer.
    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override {
        log_.push_back(name_ + ":" + std::to_string(message.message));
        return body ? body(message, passOn) : passOn();
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

class SimDesktopTest : public ::testing::Test {
protected:
    SimDesktop desktop;
    // The initializer calls into desktop, so desktop has to be declared first.
    SimThread& thread = desktop.createThread("main");
    std::vector<std::string> log;

    // The procedure keeps a pointer to the fixture and its own copy of the answer. Message numbers
    // are logged in decimal, so 0x400 appears as "host:1024".
    HostProc loggingProc(LResult answer = 0) {
        return [this, answer](const WindowMessage& m) {
            log.push_back("host:" + std::to_string(m.message));
            return answer;
        };
    }

    // The default payload is three bytes long: "hi" and its terminating zero. The type is 32 bits
    // wide here, so tests with wider types call desktop.deliver instead.
    Delivery send(Hwnd destination, std::string_view payload = std::string_view("hi", 3), Hwnd from = 0,
                  std::uint32_t dwData = 1) {
        return thread.sendCopyData(CopyDataSend{destination, from, dwData, payload}, 1000ms);
    }
};

// ---- windows and lookup ------------------------------------------------------

TEST_F(SimDesktopTest, FindWindowPrefersTheFirstCreatedAndForgetsDestroyedOnes) {
    // The older window belongs to another thread, so the search is seen to go by creation order
    // across the whole desktop and not to favour the searching thread. The two titles differ in
    // case alone.
    SimThread& other = desktop.createThread("other");
    const Hwnd first = other.createWindow(u"peer");
    const Hwnd second = thread.createWindow(u"PEER");
    EXPECT_EQ(desktop.findWindow(u"Peer"), first);
    desktop.destroyWindow(first);
    EXPECT_EQ(desktop.findWindow(u"Peer"), second);
    desktop.setTitle(second, u"renamed");
    EXPECT_EQ(desktop.findWindow(u"peer"), 0);
    EXPECT_EQ(desktop.findWindow(u"RENAMED"), second);
}

TEST_F(SimDesktopTest, HandlesAreNeverReusedEvenWhenCountingFromAGivenValue) {
    const Hwnd a = thread.createWindow(u"a");
    desktop.destroyWindow(a);
    // Counting restarts at the handle just destroyed, which would be handed out again if used
    // handles were not skipped. A stale handle kept by some record can thus not come to name a new
    // window.
    desktop.setNextHandle(a);
    const Hwnd b = thread.createWindow(u"b");
    EXPECT_NE(b, a);
    EXPECT_FALSE(desktop.isWindow(a));
    EXPECT_TRUE(desktop.isWindow(b));

    desktop.setNextHandle(-1);  // wraps past the top bit and skips 0
    // Counting from -1 gives -1, then 0, which stands for no window and is passed over, then 1.
    // Negative handles are valid, so code must not test for a window with "greater than 0".
    EXPECT_EQ(thread.createWindow(u"c"), -1);
    EXPECT_EQ(thread.createWindow(u"d"), 1);
}

TEST_F(SimDesktopTest, ControlsOnAStaleHandleThrow) {
    const Hwnd w = thread.createWindow(u"w");
    desktop.destroyWindow(w);
    EXPECT_THROW(desktop.setHung(w, true), std::invalid_argument);
    EXPECT_THROW(desktop.setTitle(w, u"x"), std::invalid_argument);
    EXPECT_THROW(thread.setWindowProc(w, {}), std::invalid_argument);
    desktop.destroyWindow(w);  // a second destroy is harmless
}

TEST(SimDesktopConstruction, AcceptsOnlyTheTwoCodePages) {
    // 0 is refused too: it does not mean "use the default". The default, 1252, applies when no
    // page is given.
    for (int page : {0, 437, 936, 65001}) EXPECT_THROW(SimDesktop{page}, std::invalid_argument) << page;
    EXPECT_EQ(SimDesktop(932).codePage(), 932);
    EXPECT_EQ(SimDesktop().codePage(), 1252);
}

// ---- procedure chains --------------------------------------------------------

TEST_F(SimDesktopTest, AHookThatAnswersItselfStopsTheChain) {
    const Hwnd w = thread.createWindow(u"w", loggingProc());
    LoggingHook hook("hook", log);
    hook.body = [](const WindowMessage&, const PassOn&) { return LResult{-5}; };
    ASSERT_TRUE(thread.hookWindow(w, hook));
    // The negative answer comes back with its sign, and the host procedure's absence from the log
    // shows that nothing below the hook ran. 0x401 is 1025 in the log.
    EXPECT_EQ(desktop.deliver(w, 0x401, 0, nullptr).answer, -5);
    EXPECT_EQ(log, (std::vector<std::string>{"hook:1025"}));
}

TEST_F(SimDesktopTest, HookingIsRefusedForOtherThreadsDeadWindowsAndTwice) {
    SimThread& other = desktop.createThread("other");
    const Hwnd foreign = other.createWindow(u"foreign");
    const Hwnd dead = thread.createWindow(u"dead");
    desktop.destroyWindow(dead);
    const Hwnd own = thread.createWindow(u"own");
    LoggingHook hook("hook", log);

    // Refusals are reported by the result, unlike the window controls, which throw on a stale
    // handle.
    EXPECT_FALSE(thread.hookWindow(foreign, hook));
    EXPECT_FALSE(thread.hookWindow(dead, hook));
    EXPECT_FALSE(thread.hookWindow(0, hook));
    EXPECT_TRUE(thread.hookWindow(own, hook));
    EXPECT_FALSE(thread.hookWindow(own, hook));
    EXPECT_FALSE(thread.isHooked(foreign));

    desktop.deliver(own, 0x400, 0, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"hook:1024"}));  // installed once only
}

TEST_F(SimDesktopTest, ChainChangesDuringADeliveryApplyToLaterMessages) {
    const Hwnd w = thread.createWindow(u"w", loggingProc());
    LoggingHook lower("lower", log), upper("upper", log), late("late", log);
    ASSERT_TRUE(thread.hookWindow(w, lower));
    ASSERT_TRUE(thread.hookWindow(w, upper));
    // A running delivery keeps to the chain it began with, less the hooks removed meanwhile. Upper
    // has removed itself by the time it calls passOn, yet the call still has to find the host
    // procedure below.
    upper.body = [&](const WindowMessage&, const PassOn& passOn) {
        thread.unhookWindow(w, lower);
        thread.unhookWindow(w, upper);
        thread.hookWindow(w, late);
        return passOn();
    };

    desktop.deliver(w, 1, 0, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"upper:1", "host:1"}));  // removed lower skipped, late not yet
    log.clear();
    desktop.deliver(w, 2, 0, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"late:2", "host:2"}));
}

TEST_F(SimDesktopTest, AWindowProcedureMayReplaceItselfWhileRunning) {
    // The procedure captures w by reference, so w must exist before createWindow is called and is
    // read later, once it holds the handle.
    Hwnd w = 0;
    w = thread.createWindow(u"w", [&](const WindowMessage&) {
        // This replaces the function object that is executing. The delivery has to keep the old
        // one alive until it returns 1; the next message reaches the new one and gets 2.
        thread.setWindowProc(w, [](const WindowMessage&) { return LResult{2}; });
        return LResult{1};
    });
    EXPECT_EQ(desktop.deliver(w, 1, 0, nullptr).answer, 1);
    EXPECT_EQ(desktop.deliver(w, 1, 0, nullptr).answer, 2);
}

TEST_F(SimDesktopTest, DestroyPassesDestroyMessagesThroughTheChainThenDropsIt) {
    const Hwnd w = thread.createWindow(u"w", loggingProc());
    LoggingHook hook("hook", log);
    hook.body = [&](const WindowMessage& m, const PassOn& passOn) {
        EXPECT_TRUE(desktop.isWindow(m.hwnd));  // still a window while it hears of its end
        return passOn();
    };
    ASSERT_TRUE(thread.hookWindow(w, hook));

    // Destroying sends WM_DESTROY (2) and then WM_NCDESTROY (130), each through the whole chain
    // before the next one starts. Hooks can still unhook or clean up on either.
    desktop.destroyWindow(w);
    EXPECT_EQ(log, (std::vector<std::string>{"hook:2", "host:2", "hook:130", "host:130"}));
    EXPECT_FALSE(desktop.isWindow(w));
    EXPECT_FALSE(thread.isHooked(w));
    thread.unhookWindow(w, hook);  // window gone: no-op
}

TEST_F(SimDesktopTest, DestroyingTheWindowDuringItsOwnDeliveryIsSafe) {
    const Hwnd w = thread.createWindow(u"w", loggingProc(9));
    LoggingHook lower("lower", log), upper("upper", log);
    ASSERT_TRUE(thread.hookWindow(w, lower));
    ASSERT_TRUE(thread.hookWindow(w, upper));
    upper.body = [&](const WindowMessage& m, const PassOn& passOn) {
        // The test for 0x400 keeps the two destroy messages, which pass through this same hook,
        // from asking for destruction again.
        if (m.message == 0x400) desktop.destroyWindow(w);
        return passOn();
    };

    Delivery d = desktop.deliver(w, 0x400, 0, nullptr);
    EXPECT_EQ(d.outcome, DeliveryOutcome::answered);
    // The host procedure would have answered 9, but the window is gone when upper passes 0x400 on,
    // so the answer falls back to 0. The log has no "lower:1024" or "host:1024" for the same
    // reason.
    EXPECT_EQ(d.answer, 0);  // nothing is left below to answer
    EXPECT_EQ(log, (std::vector<std::string>{"upper:1024", "upper:2", "lower:2", "host:2", "upper:130",
                                             "lower:130", "host:130"}));
    EXPECT_FALSE(desktop.isWindow(w));
}

TEST_F(SimDesktopTest, DestroyFromInsideDestroyHappensOnce) {
    Hwnd w = 0;
    w = thread.createWindow(u"w", [&](const WindowMessage& m) {
        log.push_back(std::to_string(m.message));
        // Called again from within both destroy messages. If the nested calls were not ignored,
        // each would send another WM_DESTROY and the recursion would not end.
        desktop.destroyWindow(w);
        return LResult{0};
    });
    desktop.destroyWindow(w);
    EXPECT_EQ(log, (std::vector<std::string>{"2", "130"}));
}

// ---- delivery ----------------------------------------------------------------

TEST_F(SimDesktopTest, SendCopyDataDeliversTheEnvelopeAndAnswers) {
    SimThread& peer = desktop.createThread("peer");
    // The view lives only while the procedure runs, so copy what it shows.
    WindowMessage received;
    CopyDataView seen{};
    bool lParamIsTheView = false;
    std::string bytes;
    const Hwnd w = peer.createWindow(u"peer", [&](const WindowMessage& m) {
        received = m;
        if (!m.copyData) return LResult{0};
        seen = *m.copyData;
        // As on Windows, lParam carries the address of the envelope, so code that reads lParam and
        // code that reads copyData see the same data.
        lParamIsTheView = m.lParam == reinterpret_cast<std::intptr_t>(m.copyData);
        bytes.assign(static_cast<const char*>(seen.lpData), seen.cbData);
        return LResult{1};
    });
    // The zero in the middle shows that the length decides what is delivered, not the first zero
    // byte.
    const std::string payload("a\0b\0", 4);

    Delivery d = send(w, payload, /*from=*/-2, /*dwData=*/3);
    EXPECT_EQ(d.outcome, DeliveryOutcome::answered);
    EXPECT_EQ(d.answer, 1);
    EXPECT_EQ(received.hwnd, w);
    EXPECT_EQ(received.message, WM_COPYDATA_MESSAGE);
    EXPECT_EQ(received.wParam, std::uintptr_t{0xFFFFFFFEu});  // zero-extended, not sign-extended
    EXPECT_TRUE(lParamIsTheView);
    EXPECT_EQ(seen.dwData, 3u);
    EXPECT_EQ(bytes, payload);

    ASSERT_EQ(desktop.deliveredCopyData().size(), 1u);
    const auto& e = desktop.deliveredCopyData()[0];
    EXPECT_EQ(e.destination, w);
    // The record keeps the sender as a signed handle: the 0xFFFFFFFE seen by the procedure is -2
    // again here.
    EXPECT_EQ(e.wParam, -2);
    EXPECT_EQ(e.dwData, 3u);
    EXPECT_EQ(e.bytes, payload);
    desktop.clearDeliveredCopyData();
    EXPECT_TRUE(desktop.deliveredCopyData().empty());
}

TEST_F(SimDesktopTest, UndeliverableMessagesReportWhyAndAreNotRecorded) {
    const Hwnd hung = thread.createWindow(u"hung", loggingProc(1));
    const Hwnd gone = thread.createWindow(u"gone", loggingProc(1));
    desktop.setHung(hung, true);
    desktop.destroyWindow(gone);
    thread.createWindow(u"later");  // a new window does not bring the stale handle back
    // Destroying "gone" has logged its two destroy messages; they are cleared so that an empty log
    // proves that no procedure ran for the failed sends.
    log.clear();

    EXPECT_EQ(send(hung).outcome, DeliveryOutcome::timedOut);
    EXPECT_EQ(send(gone).outcome, DeliveryOutcome::noSuchWindow);
    EXPECT_EQ(send(0).outcome, DeliveryOutcome::noSuchWindow);
    EXPECT_EQ(desktop.deliver(hung, 0x400, 0, nullptr).outcome, DeliveryOutcome::timedOut);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(desktop.deliveredCopyData().empty());

    desktop.setHung(hung, false);
    EXPECT_EQ(send(hung).answer, 1);
}

TEST_F(SimDesktopTest, RawDeliveryPassesAHostileEnvelopeUnchanged) {
    std::vector<CopyDataView> seen;
    const Hwnd w = thread.createWindow(u"w", [&](const WindowMessage& m) {
        if (m.copyData) seen.push_back(*m.copyData);
        return LResult{0};
    });
    const char noZero[] = {'x', 'y'};
    const CopyDataView empty{300, 0, nullptr};
    // One more than 32 bits can hold, so a receiver that narrows the type would see 0. The two
    // bytes have no terminating zero, so a reader must stop at cbData.
    const CopyDataView unterminated{0x1'0000'0000ull, 2, noZero};

    desktop.deliver(w, WM_COPYDATA_MESSAGE, 0xFFFF'FFFFu, &empty);
    desktop.deliver(w, WM_COPYDATA_MESSAGE, 5, &unterminated);
    desktop.deliver(w, WM_COPYDATA_MESSAGE, 5, nullptr);
    desktop.deliver(w, 0x400, 5, &empty);  // not WM_COPYDATA: no view, not recorded

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dwData, 300u);
    EXPECT_EQ(seen[0].cbData, 0u);
    EXPECT_EQ(seen[1].dwData, 0x1'0000'0000ull);
    const auto& wire = desktop.deliveredCopyData();
    // Four deliveries leave three records but two views. The one with a null envelope is recorded,
    // with type 0, though its procedure sees no view; the 0x400 message is neither recorded nor
    // given one.
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[0].wParam, -1);
    EXPECT_EQ(wire[0].dwData, 300u);
    EXPECT_EQ(wire[0].bytes, "");
    EXPECT_EQ(wire[1].bytes, "xy");
    EXPECT_EQ(wire[2].dwData, 0u);
}

TEST_F(SimDesktopTest, NestedDeliveriesAreRecordedInOrderOfArrival) {
    const Hwnd inner = thread.createWindow(u"inner");
    // The outer message is recorded before its procedure runs, so it comes first although the
    // inner delivery finishes earlier.
    const Hwnd outer = thread.createWindow(u"outer", [&](const WindowMessage&) {
        send(inner, std::string_view("2", 2));
        return LResult{0};
    });
    send(outer, std::string_view("1", 2));
    const auto& wire = desktop.deliveredCopyData();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].destination, outer);
    EXPECT_EQ(wire[1].destination, inner);
}

// ---- code pages --------------------------------------------------------------

struct Conversion {
    int codePage;
    std::u16string text;
    std::string bytes;
};

// Names the case in test listings: the code page and the bytes.
void PrintTo(const Conversion& c, std::ostream* out) {
    *out << "cp" << c.codePage << " bytes";
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended; 0x93 prints
    // as 93, not ffffff93.
    for (unsigned char byte : c.bytes) *out << ' ' << std::hex << static_cast<int>(byte) << std::dec;
}

class FromAnsiLossy : public ::testing::TestWithParam<Conversion> {};

TEST_P(FromAnsiLossy, UndefinedBytesBecomeQuestionMarks) {
    const auto& c = GetParam();
    SimDesktop desktop(c.codePage);
    EXPECT_EQ(desktop.createThread("t").fromAnsi(c.bytes), c.text);
}

// An undefined pair is replaced as a whole, so 85 40 62 gives "?b" and not "?@b". A lead byte
// without a valid trail costs just itself: 93 20 keeps its space. After the bad byte fd, decoding
// picks up again at the pair 93 fa. Literals are split, as in "\x80" "a", because a hex escape
// would otherwise take the "a" as another digit.
INSTANTIATE_TEST_SUITE_P(CodePages, FromAnsiLossy,
                         ::testing::Values(Conversion{932, u"?a", "\x80" "a"},
                                           Conversion{932, u"a?", "a\x93"},             // lead byte cut off
                                           Conversion{932, u"? ", "\x93 "},             // lead without trail
                                           Conversion{932, u"?b", "\x85\x40" "b"},      // undefined pair
                                           Conversion{932, u"?\u65e5", "\xfd\x93\xfa"}));

TEST(AnsiConversion, Every1252ByteIsOneCharacterAndComesBack) {
    SimDesktop desktop(1252);
    SimThread& thread = desktop.createThread("t");
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::u16string text = thread.fromAnsi(all);
    ASSERT_EQ(text.size(), 256u);
    // A replaced byte would add a second question mark, so a count of one proves that all 256
    // bytes have a character. That is what lets the text convert back to the same bytes.
    EXPECT_EQ(std::count(text.begin(), text.end(), u'?'), 1);  // only 0x3F itself
    EXPECT_EQ(text[0x80], u'\u20ac');
    EXPECT_EQ(thread.toAnsi(text), all);
}

TEST(AnsiConversion, StateDoesNotLeakBetweenCalls) {
    SimDesktop desktop(932);
    SimThread& thread = desktop.createThread("t");
    // Together 93 fa are one character, as the last case above shows. Split over two calls they
    // must give two question marks, so no half character may be kept in the converter. The
    // surrogates below check the same for the other direction.
    EXPECT_EQ(thread.fromAnsi("\x93"), u"?");  // a dangling lead byte
    EXPECT_EQ(thread.fromAnsi("\xfa"), u"?");  // must not pair with it
    EXPECT_EQ(thread.fromAnsi("A"), u"A");
    EXPECT_EQ(thread.toAnsi(u"\xd83d"), "?");  // a dangling high surrogate
    EXPECT_EQ(thread.toAnsi(u"\xde00"), "?");
}

// ---- timers ------------------------------------------------------------------

TEST_F(SimDesktopTest, TimersFireInCreationOrderAndOnlyWhenEnabled) {
    auto a = thread.createTimer(100ms, true, [&] { log.push_back("a"); });
    auto b = thread.createTimer(250ms, false, [&] { log.push_back("b"); });
    auto c = thread.createTimer(100ms, true, [&] { log.push_back("c"); });
    EXPECT_EQ(thread.timerCount(), 3u);
    // The interval is not part of the Timer interface, hence the cast. Its reference form throws
    // if the object is of another type, which fails the test.
    EXPECT_EQ(dynamic_cast<SimTimer&>(*b).interval(), 250ms);
    EXPECT_FALSE(b->enabled());

    // A round fires each enabled timer once, whatever its interval; two rounds give "a", "c", "a",
    // "c". Later b, at 250 ms, fires once a round just like c at 100 ms.
    thread.fireTimers(2);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "a", "c"}));

    log.clear();
    // Enabling does not move a timer to the end: b still comes before c, in the place its creation
    // gave it.
    b->setEnabled(true);
    a->setEnabled(false);
    thread.fireTimers();
    EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));

    log.clear();
    c.reset();
    EXPECT_EQ(thread.timerCount(), 2u);
    thread.fireTimers();
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
}

TEST_F(SimDesktopTest, TimersBelongToTheirThread) {
    SimThread& other = desktop.createThread("other");
    auto mine = thread.createTimer(1ms, true, [&] { log.push_back("mine"); });
    auto theirs = other.createTimer(1ms, true, [&] { log.push_back("theirs"); });
    other.fireTimers();
    EXPECT_EQ(log, (std::vector<std::string>{"theirs"}));
}

TEST_F(SimDesktopTest, CallbacksMayChangeTheTimerSetMidRound) {
    // Declared ahead of the callbacks, which capture them by reference to destroy or create one
    // another.
    std::unique_ptr<Timer> a, b, c, d;
    a = thread.createTimer(1ms, true, [&] {
        log.push_back("a");
        if (b) b.reset();  // destroyed before its turn: not fired this round
        d = thread.createTimer(1ms, true, [&] { log.push_back("d"); });
    });
    b = thread.createTimer(1ms, true, [&] { log.push_back("b"); });
    c = thread.createTimer(1ms, true, [&] {
        log.push_back("c");
        // The callback's own function object belongs to the timer destroyed here, so the round has
        // to keep it alive until the callback returns.
        c.reset();  // destroys itself while its callback runs
    });

    thread.fireTimers();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));  // d was created during the round
    log.clear();
    // With a still enabled, the second round would run its callback again and replace d with a
    // newer timer.
    a->setEnabled(false);
    thread.fireTimers();
    EXPECT_EQ(log, (std::vector<std::string>{"d"}));
    // The two left are a and d: a disabled timer still counts.
    EXPECT_EQ(thread.timerCount(), 2u);
}

TEST_F(SimDesktopTest, NestedTicksInsideAMessageBox) {
    int outerTicks = 0, innerTicks = 0;
    std::unique_ptr<Timer> inner;
    auto outer = thread.createTimer(1ms, true, [&] {
        ++outerTicks;
        // Opening the box on the first tick alone stops the nested rounds, which run this callback
        // again, from opening box after box.
        if (outerTicks == 1) thread.messageBox(u"Problem", u"kvos");
    });
    thread.onMessageBox([&](const SimThread::MessageBoxRecord& box) {
        EXPECT_EQ(box.text, u"Problem");
        inner = thread.createTimer(1ms, true, [&] { ++innerTicks; });
        // The outer timer has ticked once when the box opens. These two rounds bring it to 3 and
        // the inner timer to 2. Back in the first round, the inner timer does not fire, since it
        // was created after that round began.
        thread.fireTimers(2);  // the box pumps the thread's timers while open
    });

    thread.fireTimers();
    EXPECT_EQ(outerTicks, 3);
    EXPECT_EQ(innerTicks, 2);
    ASSERT_EQ(thread.messageBoxes().size(), 1u);
    EXPECT_EQ(thread.messageBoxes()[0].caption, u"kvos");
}

TEST_F(SimDesktopTest, MessageBoxesAreRecordedAndCloseAtOnceWithoutAHandler) {
    thread.messageBox(u"one", u"c1");
    int shown = 0;
    thread.onMessageBox([&](const SimThread::MessageBoxRecord& box) {
        ++shown;
        // The nested box goes through the same handler, which makes shown 2. Boxes are recorded
        // when they open, not when they close, so "two" precedes "three".
        if (box.text == u"two") thread.messageBox(u"three", u"c3");  // a box over a box
    });
    thread.messageBox(u"two", u"c2");
    EXPECT_EQ(shown, 2);
    const auto& boxes = thread.messageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, u"one");
    EXPECT_EQ(boxes[1].caption, u"c2");
    EXPECT_EQ(boxes[2].text, u"three");
}

TEST_F(SimDesktopTest, AMessageBoxHandlerMayReplaceItselfWhileOpen) {
    auto note = std::make_shared<std::string>("first");
    thread.onMessageBox([&, note](const SimThread::MessageBoxRecord&) {
        // Clears the handler that is running. The copy of note lives in that handler, so the
        // thread must hold on to it until it returns. The second box finds no handler and just
        // closes.
        thread.onMessageBox({});
        log.push_back(*note);  // its captures must still be there
    });
    thread.messageBox(u"a", u"c");
    thread.messageBox(u"b", u"c");
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
    EXPECT_EQ(thread.messageBoxes().size(), 2u);
}

TEST(SimTimerLifetime, ATimerMayOutliveItsDesktop) {
    std::unique_ptr<Timer> timer;
    {
        SimDesktop desktop;
        timer = desktop.createThread("t").createTimer(1ms, true, [] {});
    }
    // The timer's thread no longer exists. Both this call and the destructor must do without it,
    // since a client may release its timer late.
    timer->setEnabled(false);
    EXPECT_FALSE(timer->enabled());
    timer.reset();
}

// ---- thread state ------------------------------------------------------------

TEST_F(SimDesktopTest, EachThreadKeepsItsOwnStateSlot) {
    SimThread& other = desktop.createThread("other");
    // The slot is returned by reference and must stay the same object, as the core stores its
    // state by assigning to it. It starts out null.
    EXPECT_EQ(&thread.threadStateSlot(), &thread.threadStateSlot());
    EXPECT_NE(&thread.threadStateSlot(), &other.threadStateSlot());
    EXPECT_EQ(thread.threadStateSlot(), nullptr);
    EXPECT_EQ(other.name(), "other");
}

TEST(SimDesktopTeardown, ThreadStateIsReleasedWhileWindowsAndTimersStillWork) {
    // The log, the hook and the flag are used while the desktop is being destroyed, so they are
    // declared outside its block.
    std::vector<std::string> log;
    LoggingHook hook("hook", log);
    bool released = false;
    {
        SimDesktop desktop;
        SimThread& thread = desktop.createThread("t");
        const Hwnd w = thread.createWindow(u"host");
        ASSERT_TRUE(thread.hookWindow(w, hook));
        // A shared_ptr's deleter must be copyable, which a lambda holding a unique_ptr is not. The
        // extra shared_ptr around the timer makes the capture copyable.
        auto timer = std::make_shared<std::unique_ptr<Timer>>(thread.createTimer(1ms, true, [] {}));
        // The core's state is opaque here; a deleter stands in for its destructor.
        thread.threadStateSlot() = std::shared_ptr<ModWM>(static_cast<ModWM*>(nullptr), [&, w, timer](ModWM*) {
            // shared_ptr runs its deleter even for a null pointer, so these checks do execute.
            // They demand that the thread state goes before the windows and timers it may still
            // have to release.
            EXPECT_TRUE(desktop.isWindow(w));
            thread.unhookWindow(w, hook);
            EXPECT_FALSE(thread.isHooked(w));
            timer->reset();
            EXPECT_EQ(thread.timerCount(), 0u);
            released = true;
        });
    }
    EXPECT_TRUE(released);
    EXPECT_TRUE(log.empty());  // no message reaches a hook at teardown
}

// ---- clock, time format, files -----------------------------------------------

TEST_F(SimDesktopTest, ClockStartsAtAFixedDateAndCanBeSet) {
    const LocalTime t = thread.localTime();
    EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
              (std::vector<int>{2024, 1, 5, 9, 5, 7}));
    desktop.setClock({2030, 12, 31, 23, 59, 58});
    EXPECT_EQ(thread.localTime().year, 2030);
    EXPECT_EQ(desktop.clock().second, 58);
}

TEST_F(SimDesktopTest, TimeFormats) {
    // The 24-hour form pads the hour to two digits; the 12-hour form does not. In the latter,
    // hours 0 and 12 both show as 12, so 0:15 becomes "12:15:00 AM" and 12:30 "12:30:00 PM".
    struct Case {
        TimeFormat format;
        LocalTime time;
        std::u16string text;
    } cases[] = {
        {TimeFormat::h24, {2024, 1, 5, 9, 5, 7}, u"09:05:07"},
        {TimeFormat::h24, {2024, 1, 5, 0, 15, 0}, u"00:15:00"},
        {TimeFormat::h24, {2024, 1, 5, 23, 59, 59}, u"23:59:59"},
        {TimeFormat::h12, {2024, 1, 5, 9, 5, 7}, u"9:05:07 AM"},
        {TimeFormat::h12, {2024, 1, 5, 12, 30, 0}, u"12:30:00 PM"},
        {TimeFormat::h12, {2024, 1, 5, 0, 15, 0}, u"12:15:00 AM"},
        {TimeFormat::h12, {2024, 1, 5, 13, 0, 9}, u"1:00:09 PM"},
        {TimeFormat::h12, {2024, 1, 5, 23, 59, 59}, u"11:59:59 PM"},
    };
    for (const auto& c : cases) {
        desktop.setTimeFormat(c.format);
        EXPECT_EQ(thread.formatTime(c.time), c.text) << std::string(c.text.begin(), c.text.end());
    }
}

TEST_F(SimDesktopTest, AppendToFileCreatesAndAppendsIgnoringNameCase) {
    EXPECT_TRUE(thread.appendToFile(u"Trace.log", std::string_view("a\0", 2)));
    EXPECT_TRUE(thread.appendToFile(u"TRACE.LOG", "\xff\n"));
    // Appending nothing still creates the file, which is why two files are expected.
    EXPECT_TRUE(thread.appendToFile(u"other.log", ""));
    const auto& files = desktop.files();
    ASSERT_EQ(files.size(), 2u);
    // Both writes land in one file under the name first used. The zero byte and 0xff are kept as
    // they are, so the content is compared by its length of 4.
    EXPECT_EQ(files.at(u"Trace.log"), std::string("a\0\xff\n", 4));
    EXPECT_EQ(files.at(u"other.log"), "");
}

TEST_F(SimDesktopTest, AnUnwritableDirectoryWritesNothing) {
    ASSERT_TRUE(thread.appendToFile(u"a.log", "kept"));
    desktop.setFilesWritable(false);
    EXPECT_FALSE(thread.appendToFile(u"a.log", "lost"));
    EXPECT_FALSE(thread.appendToFile(u"b.log", "lost"));
    // Comparing the whole map shows both halves of the failure: a.log keeps its old text and b.log
    // is not created, not even empty.
    EXPECT_EQ(desktop.files(), (std::map<std::u16string, std::string>{{u"a.log", "kept"}}));
    desktop.setFilesWritable(true);
    EXPECT_TRUE(thread.appendToFile(u"a.log", "!"));
    EXPECT_EQ(desktop.files().at(u"a.log"), "kept!");
}

}  // namespace
}  // namespace kvos::sim
