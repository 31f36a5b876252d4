// The Win32 platform against the real window system: windows, threads,
// timers, message boxes and files of this process, under Wine in the tests.

#include "winutil/windows_headers.h"
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "win32/hwnd_value.h"
#include "win32/timer_window.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using kvos::Delivery;
using kvos::DeliveryOutcome;
using kvos::LResult;
using kvos::WindowMessage;
using kvos::win32::fromHwnd;
using kvos::win32::toHwnd;
using kvos::win32::Win32Platform;
using kvos::wintest::WindowThread;
using kvos::wintest::createTestWindow;
using kvos::wintest::pumpFor;
using kvos::wintest::pumpUntil;
using kvos::wintest::utf16;
using kvos::wintest::uniqueTitle;

namespace {

Win32Platform& platform() { return Win32Platform::forCurrentThread(); }

// ---- windows and WM_COPYDATA ----------------------------------------------

TEST(Win32PlatformFindWindow, FindsATopLevelWindowIgnoringCaseAndNothingElse) {
    const std::wstring title = uniqueTitle(L"kvos Find \u00e9");
    WindowThread peer(title);
    const std::u16string pid = utf16(std::to_wstring(GetCurrentProcessId()));
    EXPECT_EQ(platform().findWindow(utf16(title)), fromHwnd(peer.hwnd()));
    EXPECT_EQ(platform().findWindow(u"KVOS fIND \u00c9 " + pid), fromHwnd(peer.hwnd()));
    EXPECT_EQ(platform().findWindow(u"kvos Find " + pid), 0);
}

TEST(Win32PlatformFindWindow, TheTimerWindowHasNothingToBeFoundBy) {
    const auto timer = platform().createTimer(1s, false, [] {});
    // A message-only window of this thread, untitled.
    HWND found = nullptr;
    bool ours = false;
    while (!ours && (found = FindWindowExW(HWND_MESSAGE, found, kvos::win32::timerWindowClass, nullptr)))
        ours = GetWindowThreadProcessId(found, nullptr) == GetCurrentThreadId();
    ASSERT_TRUE(ours);
    EXPECT_EQ(GetWindowTextLengthW(found), 0);
}

TEST(Win32PlatformSendCopyData, AnotherThreadsWindowAnswersWithTheEnvelopeAsSent) {
    WindowThread peer(uniqueTitle(L"kvos Receiver"));
    // A handle with the top bit set travels sign-extended, as handles do.
    const auto sender = static_cast<kvos::Hwnd>(0x80001234u);
    const std::string payload = "hello\0"s;
    const Delivery delivery = platform().sendCopyData({fromHwnd(peer.hwnd()), sender, 300, payload}, 5s);

    EXPECT_EQ(delivery.outcome, DeliveryOutcome::answered);
    EXPECT_EQ(delivery.answer, kvos::wintest::copyDataAnswer(300, 6));
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].wParam, reinterpret_cast<WPARAM>(toHwnd(sender)));
    EXPECT_EQ(received[0].dwData, 300u);
    EXPECT_EQ(received[0].bytes, payload);
}

TEST(Win32PlatformSendCopyData, ADestroyedWindowIsNoSuchWindow) {
    WindowThread peer(uniqueTitle(L"kvos Gone"));
    const HWND window = peer.hwnd();
    peer.call([window] { DestroyWindow(window); });
    const Delivery delivery = platform().sendCopyData({fromHwnd(window), 0, 0, "x\0"s}, 5s);
    EXPECT_EQ(delivery.outcome, DeliveryOutcome::noSuchWindow);
    EXPECT_EQ(platform().sendCopyData({0, 0, 0, "x\0"s}, 5s).outcome, DeliveryOutcome::noSuchWindow);
}

TEST(Win32PlatformSendCopyData, AThreadThatTakesNoMessagesTimesOut) {
    WindowThread peer(uniqueTitle(L"kvos Busy"));
    std::promise<void> started;
    std::promise<void> release;
    auto blocked = peer.post([&started, released = release.get_future().share()] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();

    const Delivery delivery = platform().sendCopyData({fromHwnd(peer.hwnd()), 0, 1, "late\0"s}, 200ms);
    release.set_value();
    EXPECT_EQ(delivery.outcome, DeliveryOutcome::timedOut);
}

TEST(Win32PlatformSendCopyData, TwoThreadsSendingToEachOtherAtOnceBothGetAnswered) {
    WindowThread a(uniqueTitle(L"kvos Crossing A"));
    WindowThread b(uniqueTitle(L"kvos Crossing B"));
    // Both threads wait at the start line, then send at once. Each send
    // waits while the other thread's send arrives at the sender's own
    // window; both complete only if waiting still takes sent messages.
    std::promise<void> startPromise;
    const std::shared_future<void> start = startPromise.get_future().share();
    auto sendFrom = [&start](WindowThread& from, WindowThread& to, std::uint32_t dwData, Delivery& delivery,
                             std::promise<void>& atStart) {
        return from.post([start, &atStart, sender = from.hwnd(), receiver = to.hwnd(), dwData, &delivery] {
            atStart.set_value();
            start.wait();
            delivery = Win32Platform::forCurrentThread().sendCopyData(
                {fromHwnd(receiver), fromHwnd(sender), dwData, "crossing\0"s}, 5s);
        });
    };
    Delivery fromA, fromB;
    std::promise<void> aAtStart, bAtStart;
    auto sentA = sendFrom(a, b, 1, fromA, aAtStart);
    auto sentB = sendFrom(b, a, 2, fromB, bAtStart);
    aAtStart.get_future().wait();
    bAtStart.get_future().wait();
    startPromise.set_value();
    ASSERT_EQ(sentA.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(sentB.wait_for(20s), std::future_status::ready);

    EXPECT_EQ(fromA.outcome, DeliveryOutcome::answered);
    EXPECT_EQ(fromA.answer, kvos::wintest::copyDataAnswer(1, 9));
    EXPECT_EQ(fromB.outcome, DeliveryOutcome::answered);
    EXPECT_EQ(fromB.answer, kvos::wintest::copyDataAnswer(2, 9));
    ASSERT_EQ(b.received().size(), 1u);
    EXPECT_EQ(b.received()[0].wParam, reinterpret_cast<WPARAM>(a.hwnd()));
    ASSERT_EQ(a.received().size(), 1u);
    EXPECT_EQ(a.received()[0].wParam, reinterpret_cast<WPARAM>(b.hwnd()));
}

// ---- taking a window over --------------------------------------------------

// Records what reaches it and passes everything on, or throws when told to.
struct RecordingHook : kvos::WindowHook {
    enum class Throw { never, beforePassingOn, afterPassingOn };

    std::vector<UINT> messages;
    std::optional<kvos::CopyDataView> copyData;
    std::string copyDataBytes;
    Throw throws = Throw::never;

    LResult windowProc(const WindowMessage& message, const kvos::PassOn& passOn) override {
        messages.push_back(message.message);
        if (message.copyData) {
            copyData = *message.copyData;
            copyDataBytes.assign(static_cast<const char*>(message.copyData->lpData), message.copyData->cbData);
        }
        if (throws == Throw::beforePassingOn) throw std::runtime_error("hook failed");
        const LResult answer = passOn();
        if (throws == Throw::afterPassingOn) throw std::runtime_error("hook failed");
        return answer;
    }

    int count(UINT message) const { return static_cast<int>(std::count(messages.begin(), messages.end(), message)); }
};

// A subclass that is not ours, counting what passes it.
LRESULT CALLBACK countingSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR counter) {
    if (message == kvos::wintest::WM_PROBE) ++*reinterpret_cast<int*>(counter);
    return DefSubclassProc(window, message, wParam, lParam);
}

struct Win32PlatformHook : ::testing::Test {
    kvos::winutil::unique_hwnd window = createTestWindow(uniqueTitle(L"kvos Hooked"));
    kvos::Hwnd handle = fromHwnd(window.get());
    RecordingHook hook;

    LRESULT probe() { return SendMessageW(window.get(), kvos::wintest::WM_PROBE, 0, 0); }
};

TEST_F(Win32PlatformHook, MessagesPassThroughTheHookToTheWindowsOwnProcedure) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);

    platform().unhookWindow(handle, hook);
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);
}

TEST_F(Win32PlatformHook, CopyDataReachesTheHookAsItsEnvelope) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    char bytes[] = "ab\0cd";
    COPYDATASTRUCT copyData{300, sizeof bytes, bytes};
    EXPECT_EQ(SendMessageW(window.get(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData)),
              kvos::wintest::copyDataAnswer(300, sizeof bytes));
    ASSERT_TRUE(hook.copyData.has_value());
    EXPECT_EQ(hook.copyData->dwData, 300u);
    EXPECT_EQ(hook.copyData->cbData, sizeof bytes);
    EXPECT_EQ(hook.copyDataBytes, std::string(bytes, sizeof bytes));
    platform().unhookWindow(handle, hook);
}

TEST_F(Win32PlatformHook, UnhookingLeavesAnotherSubclassOnTopInPlace) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    int passedOther = 0;
    ASSERT_TRUE(SetWindowSubclass(window.get(), &countingSubclass, 1, reinterpret_cast<DWORD_PTR>(&passedOther)));

    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(passedOther, 1);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);

    platform().unhookWindow(handle, hook);
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(passedOther, 2);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);
    RemoveWindowSubclass(window.get(), &countingSubclass, 1);
}

TEST_F(Win32PlatformHook, AUnicodeWindowStaysUnicode) {
    ASSERT_TRUE(IsWindowUnicode(window.get()));
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    EXPECT_TRUE(IsWindowUnicode(window.get()));
    platform().unhookWindow(handle, hook);
    EXPECT_TRUE(IsWindowUnicode(window.get()));
}

TEST_F(Win32PlatformHook, RefusesWindowsItCannotTakeOver) {
    WindowThread other(uniqueTitle(L"kvos Elsewhere"));
    EXPECT_FALSE(platform().hookWindow(fromHwnd(other.hwnd()), hook)) << "a window of another thread";
    EXPECT_FALSE(platform().hookWindow(0, hook)) << "no window";
    // Taking a window over again leaves one installation, which one unhook
    // removes.
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    platform().hookWindow(handle, hook);
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);
    platform().unhookWindow(handle, hook);
    probe();
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);

    const HWND gone = window.release();
    DestroyWindow(gone);
    EXPECT_FALSE(platform().hookWindow(fromHwnd(gone), hook)) << "a destroyed window";
}

TEST_F(Win32PlatformHook, AFailingHookStillPassesTheMessageOnOnce) {
    for (const auto throws : {RecordingHook::Throw::beforePassingOn, RecordingHook::Throw::afterPassingOn}) {
        SCOPED_TRACE(throws == RecordingHook::Throw::beforePassingOn ? "before" : "after");
        RecordingHook failing;
        failing.throws = throws;
        int passedBelow = 0;
        ASSERT_TRUE(SetWindowSubclass(window.get(), &countingSubclass, 2, reinterpret_cast<DWORD_PTR>(&passedBelow)));
        ASSERT_TRUE(platform().hookWindow(handle, failing));
        EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
        EXPECT_EQ(passedBelow, 1);
        platform().unhookWindow(handle, failing);
        RemoveWindowSubclass(window.get(), &countingSubclass, 2);
    }
}

TEST_F(Win32PlatformHook, TheHookSeesTheWindowGo) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    DestroyWindow(window.release());
    EXPECT_EQ(hook.count(WM_DESTROY), 1);
    EXPECT_EQ(hook.count(WM_NCDESTROY), 1);
}

// ---- timers ---------------------------------------------------------------

TEST(Win32PlatformTimer, TicksThroughAFailingCallbackUntilDisabled) {
    int ticks = 0;
    const auto timer = platform().createTimer(10ms, true, [&ticks] {
        if (++ticks == 1) throw std::runtime_error("the first tick fails");
    });
    EXPECT_TRUE(timer->enabled());
    ASSERT_TRUE(pumpUntil([&] { return ticks >= 5; }));

    timer->setEnabled(false);
    EXPECT_FALSE(timer->enabled());
    const int stoppedAt = ticks;
    pumpFor(200ms);
    EXPECT_EQ(ticks, stoppedAt);

    timer->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return ticks > stoppedAt; }));
}

TEST(Win32PlatformTimer, CreatedDisabledItWaitsToBeEnabled) {
    int ticks = 0;
    const auto timer = platform().createTimer(10ms, false, [&ticks] { ++ticks; });
    EXPECT_FALSE(timer->enabled());
    pumpFor(200ms);
    EXPECT_EQ(ticks, 0);
    timer->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return ticks > 0; }));
}

TEST(Win32PlatformTimer, ATimerDestroyedInItsOwnCallbackStops) {
    int ticks = 0;
    int otherTicks = 0;
    std::unique_ptr<kvos::Timer> timer;
    timer = platform().createTimer(10ms, true, [&] {
        ++ticks;
        timer.reset();
    });
    const auto other = platform().createTimer(10ms, true, [&otherTicks] { ++otherTicks; });
    ASSERT_TRUE(pumpUntil([&] { return ticks == 1 && otherTicks >= 10; }));
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(timer, nullptr);
}

// ---- host environment -----------------------------------------------------

TEST(Win32PlatformMessageBox, ShowsTheTextAndReturnsWhenAnswered) {
    const std::wstring caption = uniqueTitle(L"kvos box");
    const std::wstring text = L"Gr\u00f6\u00dfe: Oops!";
    std::wstring shown;
    std::thread answerer([&] {
        const std::string ansiCaption(caption.begin(), caption.end());
        HWND box = nullptr;
        for (int attempt = 0; attempt < 1000 && !box; ++attempt) {
            box = FindWindowA("#32770", ansiCaption.c_str());
            if (!box) Sleep(10);
        }
        if (!box) return;  // the box never appeared: the test times out below
        wchar_t buffer[256] = {};
        GetDlgItemTextW(box, 0xFFFF, buffer, static_cast<int>(std::size(buffer)));
        shown = buffer;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    platform().messageBox(utf16(text), utf16(caption));
    answerer.join();
    EXPECT_EQ(shown, text);
}

TEST(Win32PlatformText, AnsiConversionFollowsTheCodePage) {
    struct Case {
        const char* label;
        std::u16string text;
        std::string ansi;
        bool roundTrip;
    };
    // The tests run with 1252 unless started under a Japanese locale (932).
    const std::vector<Case> cases1252 = {
        {"plain", u"hello", "hello", true},
        {"embedded zeros pass", u"a\0b\0"s, "a\0b\0"s, true},
        {"western letters", u"caf\u00e9 \u20ac", "caf\xe9 \x80", true},
        {"missing characters become ?", u"a\u4e2db\u03a9", "a?b?", false},
        {"no look-alike either", u"\u0101", "?", false},
        {"a lone surrogate", u"\xd800z", "?z", false},
    };
    const std::vector<Case> cases932 = {
        {"plain", u"hello", "hello", true},
        {"double-byte characters", u"\u65e5\u672ca", "\x93\xfa\x96\x7b" "a", true},
        {"missing characters become ?", u"\u00e9", "?", false},
    };
    const UINT codePage = GetACP();
    ASSERT_TRUE(codePage == 1252 || codePage == 932) << "ANSI code page " << codePage;
    for (const auto& c : codePage == 1252 ? cases1252 : cases932) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform().toAnsi(c.text), c.ansi);
        if (c.roundTrip) {
            EXPECT_EQ(platform().fromAnsi(c.ansi), c.text);
        }
    }
    // Bytes 1252 leaves undefined stand for the code points of their value.
    if (codePage == 1252) {
        EXPECT_EQ(platform().fromAnsi("\x81\x8d"), u"\u0081\u008d");
    }
}

TEST(Win32PlatformTime, FormatsTheTimeOfDayInTheUsersFormat) {
    const std::u16string text = platform().formatTime({2024, 1, 5, 9, 5, 7});
    EXPECT_NE(text.find(u':'), std::u16string::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(u"05"), std::u16string::npos);
    EXPECT_NE(text.find(u"07"), std::u16string::npos);
    EXPECT_EQ(text.find(u"2024"), std::u16string::npos) << "the time alone";

    const kvos::LocalTime now = platform().localTime();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.hour >= 0 && now.hour < 24);
}

TEST(Win32PlatformFile, AppendsInTheCurrentDirectoryAndFailsForABadName) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(temp));
    const std::wstring name = uniqueTitle(L"kvos-append") + L".log";
    DeleteFileW(name.c_str());

    EXPECT_TRUE(platform().appendToFile(utf16(name), "one\0"s));
    EXPECT_TRUE(platform().appendToFile(utf16(name), "two\r\n"));
    EXPECT_TRUE(platform().appendToFile(utf16(name), ""));
    std::ifstream written(std::filesystem::path(std::wstring(temp) + name), std::ios::binary);
    const std::string contents{std::istreambuf_iterator<char>(written), {}};
    EXPECT_EQ(contents, "one\0two\r\n"s);
    written.close();
    DeleteFileW(name.c_str());

    for (const std::u16string& bad : {u""s, u"bad|name?.log"s, u"no-such-folder\\x.log"s, u"a\0b.log"s}) {
        EXPECT_FALSE(platform().appendToFile(bad, "x")) << std::string(bad.begin(), bad.end());
    }
    SetCurrentDirectoryW(previous);
}

}  // namespace
