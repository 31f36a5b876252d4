// A WM_COPYDATA between two threads of one process is not copied: the
// receiver reads the sender's own bytes. When the send gives up waiting on a
// receiver that has taken the message but is slow inside its window
// procedure, that procedure goes on and reads them after the sender has
// returned: the bytes must still be there. (A receiver that had not taken
// the message yet never gets it: Windows and Wine withdraw it.)

#include "winutil/windows_headers.h"
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using kvos::DeliveryOutcome;
using kvos::win32::fromHwnd;
using kvos::win32::Win32Platform;
using kvos::wintest::WindowThread;
using kvos::wintest::pumpUntil;
using kvos::wintest::uniqueTitle;

namespace {

// A window on a thread of its own whose procedure, given a WM_COPYDATA,
// waits until told to go on and only then reads the bytes: a receiver that
// is slow inside its window procedure.
class SlowReader {
public:
    SlowReader() : thread_([this] { run(); }) { ready_.get_future().wait(); }
    ~SlowReader() {
        SetEvent(goOn_);
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
        CloseHandle(goOn_);
        CloseHandle(inside_);
    }

    HWND hwnd() const { return window_; }
    // Waits until the procedure holds a WM_COPYDATA.
    bool waitUntilInside() const { return WaitForSingleObject(inside_, 5000) == WAIT_OBJECT_0; }
    void goOn() { SetEvent(goOn_); }
    std::future<std::string> bytesRead() { return read_.get_future(); }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<SlowReader*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            SetEvent(self->inside_);
            WaitForSingleObject(self->goOn_, 10000);
            const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            self->read_.set_value(std::string(static_cast<const char*>(copyData->lpData), copyData->cbData));
            return 0;
        }
        if (message == WM_CLOSE) {
            DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void run() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &SlowReader::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"kvos.SlowReader";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, windowClass.lpszClassName, uniqueTitle(L"kvos Slow").c_str(), 0, 0, 0, 0, 0,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ready_.set_value();
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }

    HANDLE goOn_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE inside_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND window_ = nullptr;
    std::promise<void> ready_;
    std::promise<std::string> read_;
    std::thread thread_;
};

TEST(Win32PlatformPayload, AReceiverStillReadingAfterTheTimeoutReadsThePayloadAsSent) {
    SlowReader reader;
    const std::string sent = std::string(200, 'A') + '\0';
    auto bytesRead = reader.bytesRead();
    {
        const std::string payload = sent;  // the caller's buffer, gone when the send is
        auto pending = std::async(std::launch::async, [&] { return reader.waitUntilInside(); });
        const auto delivery =
            Win32Platform::forCurrentThread().sendCopyData({fromHwnd(reader.hwnd()), 0, 10, payload}, 300ms);
        ASSERT_TRUE(pending.get()) << "the receiver never took the message";
        ASSERT_EQ(delivery.outcome, DeliveryOutcome::timedOut);
    }
    // Memory of the payload's size is taken and written over, as the
    // sender's next messages would.
    std::vector<std::string> reuse;
    for (int i = 0; i < 64; ++i) reuse.emplace_back(sent.size(), 'Z');
    for (int i = 0; i < 8; ++i) {
        const std::string next(sent.size() - 1, static_cast<char>('a' + i));
        Win32Platform::forCurrentThread().sendCopyData({fromHwnd(reader.hwnd()), 0, 10, next}, 1ms);
    }

    reader.goOn();
    ASSERT_EQ(bytesRead.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(bytesRead.get(), sent);
}

// Kept sends, counted by the platform, less those kept before the test.
std::size_t keptSince(const Win32Platform::KeptPayloads& before) {
    return Win32Platform::keptPayloads().sends - before.sends;
}

kvos::Delivery sendTo(HWND window, const std::string& payload, std::chrono::milliseconds wait) {
    return Win32Platform::forCurrentThread().sendCopyData({fromHwnd(window), 0, 10, payload}, wait);
}

// Stops the thread taking its messages until the returned promise is kept.
std::pair<std::promise<void>, std::future<void>> block(WindowThread& thread) {
    std::promise<void> release;
    std::promise<void> started;
    auto blocked = thread.post([&started, released = release.get_future().share()] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    return {std::move(release), std::move(blocked)};
}

TEST(Win32PlatformPayload, SendsRefusedByAHungReceiverKeepNothing) {
    WindowThread receiver(uniqueTitle(L"kvos Hung"));
    auto [release, blocked] = block(receiver);
    // Hung once its thread has not looked at its queue for 5 s: a send with
    // SMTO_ABORTIFHUNG returns at once and the message never reaches it.
    ASSERT_TRUE(pumpUntil([&] { return IsHungAppWindow(receiver.hwnd()) != FALSE; }, 15s));
    const auto before = Win32Platform::keptPayloads();
    const std::string payload = std::string(1 << 20, 'x') + '\0';
    for (int i = 0; i < 64; ++i) ASSERT_EQ(sendTo(receiver.hwnd(), payload, 1s).outcome, DeliveryOutcome::timedOut);
    EXPECT_EQ(keptSince(before), 0u);

    release.set_value();
    blocked.wait();
    receiver.call([] {});
    EXPECT_TRUE(receiver.received().empty()) << "none of them was delivered";
}

// A window on a thread of its own, taken over through that thread's
// platform by a hook that, when told to, holds a WM_COPYDATA until told to
// go on and only then reads it.
class TakenOverReceiver {
public:
    TakenOverReceiver() : thread_(uniqueTitle(L"kvos Taken Over")) {
        thread_.call([this] { ASSERT_TRUE(Win32Platform::forCurrentThread().hookWindow(fromHwnd(hwnd()), hook_)); });
    }
    ~TakenOverReceiver() {
        hook_.goOn();
        thread_.call([this] { Win32Platform::forCurrentThread().unhookWindow(fromHwnd(hwnd()), hook_); });
    }

    HWND hwnd() const { return thread_.hwnd(); }
    WindowThread& thread() { return thread_; }
    void holdNextCopyData() { hook_.hold = true; }
    bool waitUntilInside() const { return WaitForSingleObject(hook_.inside, 5000) == WAIT_OBJECT_0; }
    void goOn() { hook_.goOn(); }
    std::future<std::string> bytesRead() { return hook_.read.get_future(); }

private:
    struct HoldingHook : kvos::WindowHook {
        std::atomic<bool> hold = false;
        HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE goOnEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::promise<std::string> read;

        ~HoldingHook() override {
            CloseHandle(inside);
            CloseHandle(goOnEvent);
        }
        void goOn() { SetEvent(goOnEvent); }

        kvos::LResult windowProc(const kvos::WindowMessage& message, const kvos::PassOn& passOn) override {
            if (message.copyData && hold.exchange(false)) {
                SetEvent(inside);
                WaitForSingleObject(goOnEvent, 10000);
                read.set_value(std::string(static_cast<const char*>(message.copyData->lpData), message.copyData->cbData));
            }
            return passOn();
        }
    };

    WindowThread thread_;
    HoldingHook hook_;
};

TEST(Win32PlatformPayload, AWithdrawnSendToATakenOverWindowIsGivenBackOnceItsThreadRunsAgain) {
    TakenOverReceiver receiver;
    const auto before = Win32Platform::keptPayloads();
    {
        auto [release, blocked] = block(receiver.thread());
        ASSERT_EQ(sendTo(receiver.hwnd(), "never read\0"s, 300ms).outcome, DeliveryOutcome::timedOut);
        release.set_value();
        blocked.wait();
    }
    EXPECT_TRUE(pumpUntil([&] { return keptSince(before) == 0; }, 5s)) << keptSince(before) << " kept";
    receiver.thread().call([] {});
    EXPECT_TRUE(receiver.thread().received().empty()) << "the message was withdrawn";
}

TEST(Win32PlatformPayload, ASendATakenOverWindowHoldsPastTheTimeoutIsGivenBackWhenItReturns) {
    TakenOverReceiver receiver;
    receiver.holdNextCopyData();
    const auto before = Win32Platform::keptPayloads();
    const std::string sent = std::string(200, 'A') + '\0';
    auto bytesRead = receiver.bytesRead();
    {
        const std::string payload = sent;
        auto inside = std::async(std::launch::async, [&] { return receiver.waitUntilInside(); });
        ASSERT_EQ(sendTo(receiver.hwnd(), payload, 300ms).outcome, DeliveryOutcome::timedOut);
        ASSERT_TRUE(inside.get()) << "the receiver never took the message";
    }
    EXPECT_EQ(keptSince(before), 1u) << "kept while the receiver may read it";

    receiver.goOn();
    ASSERT_EQ(bytesRead.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(bytesRead.get(), sent);
    EXPECT_TRUE(pumpUntil([&] { return keptSince(before) == 0; }, 5s)) << keptSince(before) << " kept";
}

TEST(Win32PlatformPayload, WhatWasKeptForAThreadIsGivenBackWhenTheThreadEnds) {
    const auto before = Win32Platform::keptPayloads();
    {
        WindowThread ending(uniqueTitle(L"kvos Ending"));
        auto [release, blocked] = block(ending);
        ASSERT_EQ(sendTo(ending.hwnd(), "for an ending thread\0"s, 300ms).outcome, DeliveryOutcome::timedOut);
        release.set_value();
        blocked.wait();
    }
    // Looked at when the next send gives up.
    WindowThread other(uniqueTitle(L"kvos Busy"));
    auto [release, blocked] = block(other);
    ASSERT_EQ(sendTo(other.hwnd(), "for a busy thread\0"s, 300ms).outcome, DeliveryOutcome::timedOut);
    EXPECT_EQ(keptSince(before), 1u) << "the ended thread's send is given back";
    release.set_value();
    blocked.wait();
}

}  // namespace
