// Real windows and threads for the Windows tests: hidden top-level test
// windows, a thread of their own with a message loop, and pumping the
// calling thread's messages while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_window.h"
#include "winutil/resource.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

namespace kvos::wintest {

using namespace std::chrono_literals;

// Test windows answer as test_window.h says: WM_PROBE with probeAnswer, a
// WM_COPYDATA from its envelope.
constexpr UINT WM_PROBE = testwindow::probeMessage;
static_assert(WM_PROBE == WM_APP + 1);
constexpr LRESULT probeAnswer = testwindow::probeAnswer;

inline LRESULT copyDataAnswer(ULONG_PTR dwData, DWORD cbData) { return testwindow::copyDataAnswer(dwData, cbData); }

// Test programs share one desktop; the process id keeps their titles apart.
std::wstring uniqueTitle(std::wstring_view base);
using winutil::utf16;

// Dispatches the calling thread's messages until `done` holds or `limit`
// has passed; returns done().
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
void pumpFor(std::chrono::milliseconds period);

// A hidden top-level window of the calling thread, of a Unicode class.
winutil::unique_hwnd createTestWindow(const std::wstring& title);

struct Envelope {
    WPARAM wParam = 0;
    ULONG_PTR dwData = 0;
    std::string bytes;
};

// A thread with a test window and a message loop, which runs jobs posted to
// it between messages. A job that blocks stops the thread answering.
class WindowThread {
public:
    enum class CopyDataAnswer {
        fromEnvelope,  // copyDataAnswer
        asDefault,     // DefWindowProc's, as a host's plain window answers
    };

    explicit WindowThread(std::wstring title, CopyDataAnswer answer = CopyDataAnswer::fromEnvelope);
    ~WindowThread();
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    HWND hwnd() const { return hwnd_; }
    DWORD threadId() const { return threadId_; }

    std::future<void> post(std::function<void()> job);
    // Posts the job and pumps the caller's messages until it has run;
    // rethrows what it threw, fails the test if it did not finish in time.
    void call(std::function<void()> job);

    // The WM_COPYDATA envelopes the window's own procedure received.
    std::vector<Envelope> received() const;
    // For the window's procedure: records the envelope and answers it.
    LRESULT receive(HWND window, const COPYDATASTRUCT& copyData, WPARAM wParam, LPARAM lParam);

private:
    void run(const std::wstring& title, std::promise<void>& ready);

    const CopyDataAnswer answer_;
    HWND hwnd_ = nullptr;
    DWORD threadId_ = 0;
    mutable std::mutex mutex_;
    std::vector<Envelope> received_;
    std::thread thread_;
};

}  // namespace kvos::wintest
