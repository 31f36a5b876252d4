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
#include <thread>

#include "win32/hwnd_value.h"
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

// Exercises the calling thread's platform on real windows, with peers on other threads where a
// call has to cross threads. The take-over tests share a fixture of one window and one recording
// hook: a probe sent to the window passes through the hook and on to the window's own procedure,
// so its answer shows that the chain is whole and the hook's count shows who was in it. A hook is
// held by reference and has to be given back before it is destroyed, unless its window goes first.
// Timer tests pump messages, because ticks arrive through the thread's queue.
Win32Platform& platform() { return Win32Platform::forCurrentThread(); }

// ---- windows and WM_COPYDATA ----------------------------------------------

TEST(Win32PlatformSendCopyData, AnotherThreadsWindowAnswersWithTheEnvelopeAsSent) {
    WindowThread peer(uniqueTitle(L"kvos Receiver"));
    // A handle with the top bit set travels sign-extended, as handles do.
    const auto sender = static_cast<kvos::Hwnd>(0x80001234u);
    // The `s` suffix keeps the null inside the string: five letters and the null make the 6 bytes
    // expected in the answer.
    const std::string payload = "hello\0"s;
    const Delivery delivery = platform().sendCopyData({fromHwnd(peer.hwnd()), sender, 300, payload}, 5s);

    EXPECT_EQ(delivery.outcome, DeliveryOutcome::answered);
    EXPECT_EQ(delivery.answer, kvos::wintest::copyDataAnswer(300, 6));
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    // Compared after toHwnd, so that the expected value is widened in the same way as the handle
    // that was sent.
    EXPECT_EQ(received[0].wParam, reinterpret_cast<WPARAM>(toHwnd(sender)));
    EXPECT_EQ(received[0].dwData, 300u);
    EXPECT_EQ(received[0].bytes, payload);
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
        // Noted before either throw, so a failing hook still counts the message.
        messages.push_back(message.message);
        if (message.copyData) {
            copyData = *message.copyData;
            // The bytes are copied during the call because the pointer in the view is good only
            // while the message is being handled.
            copyDataBytes.assign(static_cast<const char*>(message.copyData->lpData), message.copyData->cbData);
        }
        if (throws == Throw::beforePassingOn) throw std::runtime_error("hook failed");
        const LResult answer = passOn();
        // By now the window has handled the message, but its answer is lost with the exception.
        if (throws == Throw::afterPassingOn) throw std::runtime_error("hook failed");
        return answer;
    }

    int count(UINT message) const { return static_cast<int>(std::count(messages.begin(), messages.end(), message)); }
};

// A subclass that is not ours, counting what passes it.
LRESULT CALLBACK countingSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR counter) {
    // The counter's address comes in as the reference data given to SetWindowSubclass.
    if (message == kvos::wintest::WM_PROBE) ++*reinterpret_cast<int*>(counter);
    return DefSubclassProc(window, message, wParam, lParam);
}

// Members are destroyed in reverse order, the hook before the window. A test that leaves the
// window alive must therefore unhook it, or the window's last messages would go to a hook that is
// gone.
struct Win32PlatformHook : ::testing::Test {
    kvos::winutil::unique_hwnd window = createTestWindow(uniqueTitle(L"kvos Hooked"));
    kvos::Hwnd handle = fromHwnd(window.get());
    RecordingHook hook;

    // The window belongs to the calling thread, so the whole chain runs before this returns and no
    // pumping is needed.
    LRESULT probe() { return SendMessageW(window.get(), kvos::wintest::WM_PROBE, 0, 0); }
};

TEST_F(Win32PlatformHook, CopyDataReachesTheHookAsItsEnvelope) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    // Six bytes: two letters, a null, two letters and the terminator. A length taken by looking
    // for a null would stop at 2.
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

TEST_F(Win32PlatformHook, AUnicodeWindowStaysUnicode) {
    ASSERT_TRUE(IsWindowUnicode(window.get()));
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    // Replacing a window's procedure through the ANSI call would turn it into an ANSI window, and
    // its text messages would then be converted.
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
    // The second result is left unchecked; what matters is that one probe is then recorded once,
    // not twice.
    platform().hookWindow(handle, hook);
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);
    platform().unhookWindow(handle, hook);
    probe();
    // Still 1 after another probe, so the single unhook removed the hook altogether.
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);

    // Released from its owner first, so that the fixture does not destroy the handle a second
    // time.
    const HWND gone = window.release();
    DestroyWindow(gone);
    EXPECT_FALSE(platform().hookWindow(fromHwnd(gone), hook)) << "a destroyed window";
}

TEST_F(Win32PlatformHook, AFailingHookStillPassesTheMessageOnOnce) {
    // A hook that throws before passing on leaves that step to the platform; one that throws
    // afterwards has already done it, and a second pass would make the count 2. Both cases must
    // end with the window's answer and a count of 1.
    for (const auto throws : {RecordingHook::Throw::beforePassingOn, RecordingHook::Throw::afterPassingOn}) {
        SCOPED_TRACE(throws == RecordingHook::Throw::beforePassingOn ? "before" : "after");
        RecordingHook failing;
        failing.throws = throws;
        int passedBelow = 0;
        // Installed before the hook and so beneath it: it counts what gets past the hook on its
        // way to the window.
        ASSERT_TRUE(SetWindowSubclass(window.get(), &countingSubclass, 2, reinterpret_cast<DWORD_PTR>(&passedBelow)));
        ASSERT_TRUE(platform().hookWindow(handle, failing));
        EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
        EXPECT_EQ(passedBelow, 1);
        // Taken off in the reverse order of installation, and within the loop body, since the hook
        // and the counter live only for this round.
        platform().unhookWindow(handle, failing);
        RemoveWindowSubclass(window.get(), &countingSubclass, 2);
    }
}

TEST_F(Win32PlatformHook, TheHookSeesTheWindowGo) {
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    // Both messages are sent from within DestroyWindow, so they have been recorded when it
    // returns. No unhook follows, as the window no longer exists.
    DestroyWindow(window.release());
    EXPECT_EQ(hook.count(WM_DESTROY), 1);
    EXPECT_EQ(hook.count(WM_NCDESTROY), 1);
}

// A host's subclass made the old way: the procedure replaced, the one it
// replaced called for everything, and put back by restoring that one.
template <int N>
struct PlainSubclass {
    // A window procedure gets no pointer of its own to keep state in, so the replaced procedure is
    // static. Each N makes a separate type with its own `previous`, which lets two of them stack
    // on one window.
    static inline WNDPROC previous = nullptr;
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // CallWindowProcW is needed because the value that SetWindowLongPtrW returned may be a
        // special handle instead of a plain function address.
        return CallWindowProcW(previous, window, message, wParam, lParam);
    }
    static void install(HWND window) {
        previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&procedure)));
    }
    // Writes the old procedure back without looking at what is installed now, so whatever was put
    // on top later drops out of the chain as well.
    static void restore(HWND window) { SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous)); }
};

TEST_F(Win32PlatformHook, ATakeOverGivenBackAndThenCutOutOfTheChainIsTakenOverAfresh) {
    using Below = PlainSubclass<1>;
    using OnTop = PlainSubclass<2>;
    // After the three installations a message runs from OnTop through the platform's hook and
    // Below to the window's own procedure.
    Below::install(window.get());
    ASSERT_TRUE(platform().hookWindow(handle, hook));
    OnTop::install(window.get());
    // Given back under another procedure: ours stays in the chain.
    platform().unhookWindow(handle, hook);
    // The host that subclassed first goes by restoring the procedure it
    // replaced, which cuts out everything above it, ours too.
    Below::restore(window.get());

    RecordingHook again;
    // The platform's procedure was left in the chain at the unhook and has been cut out since. Had
    // the platform taken it for still installed, this call would succeed and the probe would miss
    // the new hook.
    ASSERT_TRUE(platform().hookWindow(handle, again));
    EXPECT_EQ(probe(), kvos::wintest::probeAnswer);
    EXPECT_EQ(again.count(kvos::wintest::WM_PROBE), 1) << "the new take-over receives the window's messages";
    // The first hook was given back before a probe was sent, so it must have seen none.
    EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 0);
    platform().unhookWindow(handle, again);
    probe();
    EXPECT_EQ(again.count(kvos::wintest::WM_PROBE), 1);
}

// What the fiber test's second fiber saw, and the fiber to go back to.
struct OnTheSecondFiber {
    HWND window;
    Win32Platform* platform = nullptr;
    LRESULT answer = 0;
    // Must be set before the second fiber runs, since run() leaves by switching to it.
    void* back = nullptr;

    static void WINAPI run(void* parameter) {
        auto* self = static_cast<OnTheSecondFiber*>(parameter);
        // Sent before the platform is asked for on this fiber, so the take-over has to work
        // without that call having come first.
        self->answer = SendMessageW(self->window, kvos::wintest::WM_PROBE, 0, 0);
        self->platform = &Win32Platform::forCurrentThread();
        // Switches away instead of returning: a fiber function that returns ends its thread.
        SwitchToFiber(self->back);
    }
};

TEST(Win32PlatformFibers, ATakeOverHoldsOnEveryFiberOfItsThread) {
    // On a thread of its own, which becomes a fiber and goes back.
    std::thread([] {
        auto window = createTestWindow(uniqueTitle(L"kvos Fibers"));
        RecordingHook hook;
        Win32Platform& first = Win32Platform::forCurrentThread();
        ASSERT_TRUE(first.hookWindow(fromHwnd(window.get()), hook));

        OnTheSecondFiber second{window.get()};
        // A thread has to be a fiber itself before it can switch to another; the value returned is
        // the way back.
        second.back = ConvertThreadToFiber(nullptr);
        ASSERT_NE(second.back, nullptr);
        void* fiber = CreateFiber(0, &OnTheSecondFiber::run, &second);
        ASSERT_NE(fiber, nullptr);
        // Comes back here once run() has switched to `back`. Both fibers share one thread, so the
        // results need no lock.
        SwitchToFiber(fiber);
        // Deleted from the first fiber, as deleting the running fiber would end the thread.
        DeleteFiber(fiber);
        ConvertFiberToThread();

        EXPECT_EQ(second.answer, kvos::wintest::probeAnswer) << "the window's own procedure answered";
        EXPECT_EQ(hook.count(kvos::wintest::WM_PROBE), 1);
        EXPECT_EQ(second.platform, &first) << "one platform for the thread";
        EXPECT_EQ(&Win32Platform::forCurrentThread(), &first);
        // The hook is a local of this thread and is destroyed before the window, so it is given
        // back first.
        first.unhookWindow(fromHwnd(window.get()), hook);
    }).join();
}

// ---- finding windows -------------------------------------------------------

TEST(Win32PlatformFindWindow, AMessageOnlyWindowIsNoTarget) {
    const std::wstring title = uniqueTitle(L"kvos Message Only");
    // HWND_MESSAGE as the parent makes a window that receives messages but is not on the desktop.
    // It lives to the end of the test, so the last search has two windows of the same title to
    // choose from.
    const kvos::winutil::unique_hwnd messageOnly(CreateWindowExW(0, L"STATIC", title.c_str(), 0, 0, 0, 0, 0,
                                                                HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr));
    ASSERT_TRUE(messageOnly);
    EXPECT_EQ(platform().findWindow(utf16(title)), 0);
    // Nor the thread's own timer window, which bears its class's name.
    const auto timer = platform().createTimer(10ms, true, [] {});
    EXPECT_EQ(platform().findWindow(u"kvos.TimerWindow"), 0);
    // A host's window of that title is found all the same.
    const auto hostWindow = createTestWindow(title);
    EXPECT_EQ(platform().findWindow(utf16(title)), fromHwnd(hostWindow.get()));
}

// ---- timers ---------------------------------------------------------------

TEST(Win32PlatformTimer, TicksThroughAFailingCallbackUntilDisabled) {
    int ticks = 0;
    const auto timer = platform().createTimer(10ms, true, [&ticks] {
        // Counts first and throws on tick 1 only. Reaching 5 therefore shows that the exception
        // neither stopped the timer nor left the loop.
        if (++ticks == 1) throw std::runtime_error("the first tick fails");
    });
    EXPECT_TRUE(timer->enabled());
    ASSERT_TRUE(pumpUntil([&] { return ticks >= 5; }));

    timer->setEnabled(false);
    EXPECT_FALSE(timer->enabled());
    // Nothing is pumped between disabling and this copy. The 200 ms that follow would have room
    // for about twenty ticks, so a timer still running would show.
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
    // Ticks need a running loop, so without this pumping a count of 0 would prove nothing.
    pumpFor(200ms);
    EXPECT_EQ(ticks, 0);
    timer->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return ticks > 0; }));
}

// ---- host environment -----------------------------------------------------

TEST(Win32PlatformMessageBox, ShowsTheTextAndReturnsWhenAnswered) {
    const std::wstring caption = uniqueTitle(L"kvos box");
    const std::wstring text = L"Gr\u00f6\u00dfe: Oops!";
    // Written by the answering thread and read only after the join, so it needs no lock.
    std::wstring shown;
    // messageBox holds the calling thread until the box is answered, so the answer has to come
    // from a second thread that is started beforehand.
    std::thread answerer([&] {
        // Narrows character by character, which is right only while the caption is plain ASCII;
        // the umlauts are kept to the text.
        const std::string ansiCaption(caption.begin(), caption.end());
        HWND box = nullptr;
        // At most 1000 tries with 10 ms between them, about ten seconds of waiting.
        for (int attempt = 0; attempt < 1000 && !box; ++attempt) {
            // "#32770" is the window class of dialogs, message boxes included; the unique caption
            // picks out this one.
            box = FindWindowA("#32770", ansiCaption.c_str());
            if (!box) Sleep(10);
        }
        if (!box) return;  // the box never appeared: the test times out below
        wchar_t buffer[256] = {};
        GetDlgItemTextW(box, 0xFFFF, buffer, static_cast<int>(std::size(buffer)));
        shown = buffer;
        // The same command that the OK button gives. It comes after the text has been read,
        // because the box closes on it.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    platform().messageBox(utf16(text), utf16(caption));
    answerer.join();
    EXPECT_EQ(shown, text);
}

TEST(Win32PlatformFile, AppendsInTheCurrentDirectoryAndFailsForABadName) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    // The names below are relative, so they resolve here. The current directory belongs to the
    // whole process and is put back at the end.
    ASSERT_TRUE(SetCurrentDirectoryW(temp));
    const std::wstring name = uniqueTitle(L"kvos-append") + L".log";
    // Appending keeps what is there, so a file left by an earlier run would spoil the comparison.
    // The result is ignored because normally there is no such file.
    DeleteFileW(name.c_str());

    EXPECT_TRUE(platform().appendToFile(utf16(name), "one\0"s));
    EXPECT_TRUE(platform().appendToFile(utf16(name), "two\r\n"));
    // Appending nothing still succeeds and leaves the length at 4 + 5 = 9 bytes.
    EXPECT_TRUE(platform().appendToFile(utf16(name), ""));
    // The temporary path ends in a backslash, so the name can follow directly. Binary mode keeps
    // "\r\n" and the null as they were written.
    std::ifstream written(std::filesystem::path(std::wstring(temp) + name), std::ios::binary);
    const std::string contents{std::istreambuf_iterator<char>(written), {}};
    EXPECT_EQ(contents, "one\0two\r\n"s);
    // Closed first, since a file that is still open may not be deleted.
    written.close();
    DeleteFileW(name.c_str());

    // An empty name, characters that Windows forbids, a folder that does not exist, and a null
    // inside the name. Read as a C string the last would be cut to "a", and the text would land in
    // a file of that name.
    for (const std::u16string& bad : {u""s, u"bad|name?.log"s, u"no-such-folder\\x.log"s, u"a\0b.log"s}) {
        EXPECT_FALSE(platform().appendToFile(bad, "x")) << std::string(bad.begin(), bad.end());
    }
    SetCurrentDirectoryW(previous);
}

}  // namespace
