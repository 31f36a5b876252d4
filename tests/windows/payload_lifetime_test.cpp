// A WM_COPYDATA between two threads of one process is not copied: the
// receiver reads the sender's own bytes. When the send gives up waiting on a
// receiver that has taken the message but is slow inside its window
// procedure, that procedure goes on and reads them after the sender has
// returned: the bytes must still be there. (A receiver that had not taken
// the message yet never gets it: Windows and Wine withdraw it.)

#include "winutil/windows_headers.h"
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

using namespace std::chrono_literals;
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

}  // namespace
