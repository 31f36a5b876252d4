// The host of the control that our programs stand on: a host's start, its
// events, its end and a new start; hosts on threads of one process; windows
// of one class; and the loop's stopping rules.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/result_codes.h"
#include "hosting/control_host.h"
#include "hosting/message_loop.h"
#include "winutil/text.h"

using namespace std::chrono_literals;

namespace {

using kvos::Event;
using kvos::hosting::Clock;
using kvos::hosting::ControlHost;
using kvos::hosting::HostWindow;
using kvos::hosting::MessageLoop;

// Runs hosts of the control against real windows, on the test's own thread and on a second one. A
// host's callbacks append to lists that the tests compare with the events they expect, and a
// message loop has to run on the host's thread for those events to arrive. The same titles serve
// as addresses: unit data is sent to the title of a host's window. The later tests leave the
// control out and check the window wrapper and the loop by themselves, using counted WM_APP
// messages.
constexpr wchar_t windowClass[] = L"kvos.HostingTest";
// An upper limit only: pumpUntil returns as soon as its condition holds, so a passing test does
// not spend the 5 s.
constexpr auto eventWait = 5s;

// Titles are seen by every process on the desktop.
std::wstring uniqueTitle(std::wstring_view name) {
    return std::wstring(name) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// A host that keeps the events it is told of.
struct RecordingHost {
    explicit RecordingHost(std::wstring_view name) : title(uniqueTitle(name)), host(windowClass) {}

    std::optional<ControlHost::StartFailure> start() {
        // Both callbacks hold `this`, so the object has to stay where it is while the host runs.
        // An empty result means that the start succeeded.
        return host.start(
            title, [this](const Event& event) { events.push_back(event); },
            [this](const std::string& why) { errors.push_back(why); });
    }

    LONG sendUnitData(const std::wstring& to, const std::u16string& text) {
        auto sendTo = kvos::winutil::makeBstr(kvos::winutil::utf16(to));
        auto data = kvos::winutil::makeBstr(text);
        // Stays -1 if the call leaves it alone. The HRESULT is checked here, while the control's
        // own result code goes to the caller.
        LONG result = -1;
        EXPECT_EQ(host.control()->sendUnitData(sendTo.get(), data.addressof(), &result), S_OK);
        return result;
    }

    std::wstring title;
    ControlHost host;
    std::vector<Event> events;
    std::vector<std::string> errors;
};

Event unitData(const std::u16string& text) { return Event{kvos::idUnitDataArrival, 0, 0, text}; }

// Beta on a thread of its own with its own loop: it waits for one event,
// answers it with unit data to `replyTo`, and ends.
struct AnsweringThread {
    explicit AnsweringThread(std::wstring replyTo) : beta(L"HostingThreadBeta"), replyTo(std::move(replyTo)) {}

    void run() {
        MessageLoop loop;
        // start() returns a failure or nothing, so `!` turns "no failure" into true.
        started = !beta.start();
        // Kept even when the start failed, because the test waits on it without a time limit.
        ready.set_value();
        if (!started) return;
        heard = loop.pumpUntil([&] { return !beta.events.empty(); }, Clock::now() + eventWait);
        if (heard) replyResult = beta.sendUnitData(replyTo, u"reply to " + beta.events.front().data);
        // Stops the host on the thread that started it, before that thread's loop goes out of
        // scope.
        beta.host.stop();
    }

    RecordingHost beta;
    std::wstring replyTo;
    std::promise<void> ready;
    // Plain fields without a lock: `started` is read after `ready` is kept, the others after the
    // thread is joined.
    bool started = false;
    bool heard = false;
    LONG replyResult = -1;
};

TEST(ControlHost, HostsOnThreadsOfOneProcessEachHaveTheirOwnWindowControlAndEvents) {
    MessageLoop loop;
    RecordingHost alpha(L"HostingThreadAlpha");
    ASSERT_FALSE(alpha.start());
    AnsweringThread answering(alpha.title);
    std::thread thread([&] { answering.run(); });
    answering.ready.get_future().wait();
    // Only noted here and asserted after the join: an ASSERT that returned now would destroy a
    // joinable std::thread, which ends the process.
    const bool betaStarted = answering.started;
    if (betaStarted) {
        EXPECT_EQ(alpha.sendUnitData(answering.beta.title, u"to beta"), kvos::resOk);
        EXPECT_TRUE(loop.pumpUntil([&] { return !alpha.events.empty(); }, Clock::now() + eventWait));
    }
    thread.join();
    ASSERT_TRUE(betaStarted) << "a second host in the process could not start";

    EXPECT_TRUE(answering.heard);
    EXPECT_EQ(answering.beta.events, std::vector{unitData(u"to beta")});
    EXPECT_EQ(answering.replyResult, kvos::resOk);
    // Beta puts "reply to " before what it heard, "to beta", hence the doubled "to".
    EXPECT_EQ(alpha.events, std::vector{unitData(u"reply to to beta")});
    EXPECT_TRUE(alpha.errors.empty() && answering.beta.errors.empty());
}

TEST(ControlHost, StopTakesDownTheWindowAndTheControlAndTheHostStartsAgain) {
    MessageLoop loop;
    RecordingHost alpha(L"HostingStop");
    ASSERT_FALSE(alpha.start());
    // Noted before the stop, so that the old window can still be asked about afterwards.
    const HWND first = alpha.host.window().hwnd();

    alpha.host.stop();
    EXPECT_FALSE(IsWindow(first));
    // With a null class the search goes by title alone, so a window of whatever class under this
    // title would be found.
    EXPECT_EQ(FindWindowW(nullptr, alpha.title.c_str()), nullptr);
    EXPECT_EQ(alpha.host.control(), nullptr);

    ASSERT_FALSE(alpha.start());
    // Unit data to its own title comes back to it.
    EXPECT_EQ(alpha.sendUnitData(alpha.title, u"again"), kvos::resOk);
    EXPECT_TRUE(loop.pumpUntil([&] { return !alpha.events.empty(); }, Clock::now() + eventWait));
    // The list is not cleared between the two starts, so a single entry also shows that the first
    // run left no event behind.
    EXPECT_EQ(alpha.events, std::vector{unitData(u"again")});
}

TEST(ControlHost, AnUnadvisedHostHearsNoMoreEventsWhileItsControlStillTakesMessages) {
    MessageLoop loop;
    RecordingHost alpha(L"HostingUnadvise");
    ASSERT_FALSE(alpha.start());
    // Advised, the same send is heard: the silence below is the unadvise's.
    EXPECT_EQ(alpha.sendUnitData(alpha.title, u"heard"), kvos::resOk);
    EXPECT_TRUE(loop.pumpUntil([&] { return !alpha.events.empty(); }, Clock::now() + eventWait));
    EXPECT_EQ(alpha.events, std::vector{unitData(u"heard")});

    alpha.host.unadvise();
    EXPECT_EQ(alpha.sendUnitData(alpha.title, u"unheard"), kvos::resOk);
    // Many of the control's ticks: whatever it would raise has been raised.
    loop.pumpFor(300ms);
    EXPECT_EQ(alpha.events, std::vector{unitData(u"heard")});
}

TEST(HostWindow, WindowsOfOneClassEachAnswerThroughTheirOwnHandlerAndLeaveTheRestToTheDefault) {
    const auto answering = [](LRESULT answer) {
        // Returning false leaves the message to the default handling; true makes `result` the
        // answer. `answer` is copied because the outer call has returned by the time messages
        // arrive.
        return [answer](UINT message, WPARAM, LPARAM, LRESULT& result) {
            if (message != WM_APP) return false;
            result = answer;
            return true;
        };
    };
    HostWindow first;
    HostWindow second;
    const std::wstring title = uniqueTitle(L"HostingWindow");
    ASSERT_TRUE(first.create(windowClass, title, answering(1)));
    ASSERT_TRUE(second.create(windowClass, title + L"2", answering(2)));

    // Sent to a window of the calling thread, so the procedure runs inside the call and no loop is
    // needed.
    EXPECT_EQ(SendMessageW(first.hwnd(), WM_APP, 0, 0), 1);
    EXPECT_EQ(SendMessageW(second.hwnd(), WM_APP, 0, 0), 2);
    // The handler turns this message down, so the title's length can only come from the default
    // handling.
    EXPECT_EQ(SendMessageW(first.hwnd(), WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(title.size()));
    // The number is the window handle cut down to a LONG.
    EXPECT_EQ(first.number(), static_cast<LONG>(reinterpret_cast<LONG_PTR>(first.hwnd())));

    const HWND gone = first.hwnd();
    first.destroy();
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_TRUE(IsWindow(second.hwnd()));
}

// A window that counts the WM_APP posted to it.
struct CountingWindow {
    CountingWindow() {
        // The handler holds `this`, so the object must not move while its window exists.
        EXPECT_TRUE(window.create(windowClass, uniqueTitle(L"HostingLoop"), [this](UINT message, WPARAM, LPARAM,
                                                                                   LRESULT&) {
            if (message != WM_APP) return false;
            ++count;
            return true;
        }));
    }
    void post(int times) {
        // Posted rather than sent: the messages wait in the queue until a loop takes them, which
        // is what the loop tests measure.
        for (int i = 0; i < times; ++i) PostMessageW(window.hwnd(), WM_APP, 0, 0);
    }
    HostWindow window;
    int count = 0;
};

TEST(MessageLoop, PumpUntilStopsAtTheMessageThatMadeItHoldOrAtTheDeadline) {
    MessageLoop loop;
    CountingWindow counting;
    counting.post(3);
    EXPECT_TRUE(loop.pumpUntil([&] { return counting.count == 2; }, Clock::now() + eventWait));
    // Of the three posted messages, two are handled and the third is still queued when the
    // condition holds.
    EXPECT_EQ(counting.count, 2);
    EXPECT_FALSE(loop.pumpUntil([&] { return counting.count == 5; }, Clock::now() + 50ms));
    // The second pump handles that third message and then runs into its 50 ms deadline, since the
    // count never gets to 5.
    EXPECT_EQ(counting.count, 3);
    EXPECT_FALSE(loop.stopped());
}

TEST(MessageLoop, AfterQuitThePumpsEndWhileWhatIsPendingCanStillBeHandled) {
    MessageLoop loop;
    CountingWindow counting;
    PostQuitMessage(0);
    loop.run();
    EXPECT_TRUE(loop.stopped());

    counting.post(1);
    // Returns false without handling the posted message, although there is one and the deadline is
    // 5 s away.
    EXPECT_FALSE(loop.pumpUntil([&] { return counting.count == 1; }, Clock::now() + eventWait));
    loop.run();
    EXPECT_EQ(counting.count, 0);
    // Handles what is queued even after the quit, so the count goes from 0 to 1.
    loop.dispatchPending();
    EXPECT_EQ(counting.count, 1);
}

}  // namespace
