/*
 * Runs a window on a thread of its own and lets a test hand that thread work while the caller
 * keeps dispatching its own messages. The constructor waits until run() has made the window and
 * stored its handle and thread id. After that, jobs arrive as thread messages, and WM_COPYDATA
 * reaches receive() through the pointer kept in the window's user data. The mutex guards the
 * recorded envelopes, which both threads touch.
 */
#include "window_thread.h"

#include <gtest/gtest.h>

#include <memory>

namespace kvos::wintest {

namespace {

constexpr wchar_t testWindowClass[] = L"kvos.TestWindow";
// A thread message: lParam is a std::packaged_task<void()>* to run and delete.
constexpr UINT WM_JOB = WM_APP + 2;

LRESULT CALLBACK testWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PROBE: return probeAnswer;
        case WM_COPYDATA: {
            const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            // Only run() stores an owner; a window straight from createTestWindow() answers
            // without recording.
            if (auto* owner = reinterpret_cast<WindowThread*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
                return owner->receive(window, *copyData, wParam, lParam);
            return copyDataAnswer(copyData->dwData, copyData->cbData);
        }
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

void registerTestWindowClass() {
    // Initialised once per process even when threads race here, because registering the same class
    // name twice fails.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &testWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = testWindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (!registered) throw std::runtime_error("cannot register the test window class");
}

}  // namespace

std::wstring uniqueTitle(std::wstring_view base) {
    return std::wstring(base) + L" " + std::to_wstring(GetCurrentProcessId());
}


bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Wakes after 5 ms even without input, because done() may turn true on another thread that
        // sends no message here.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds period) {
    pumpUntil([] { return false; }, period);
}

winutil::unique_hwnd createTestWindow(const std::wstring& title) {
    registerTestWindowClass();
    winutil::unique_hwnd window(CreateWindowExW(0, testWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    if (!window) throw std::runtime_error("cannot create a test window");
    return window;
}

WindowThread::WindowThread(std::wstring title, CopyDataAnswer answer) : answer_(answer) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, title = std::move(title), ready = std::move(ready)]() mutable { run(title, ready); });
    started.get();
}

WindowThread::~WindowThread() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
}

void WindowThread::run(const std::wstring& title, std::promise<void>& ready) {
    winutil::unique_hwnd window;
    try {
        window = createTestWindow(title);
    } catch (...) {
        ready.set_exception(std::current_exception());
        return;
    }
    SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    hwnd_ = window.get();
    threadId_ = GetCurrentThreadId();
    // The constructor's get() synchronises with this, so hwnd_ and threadId_ need no lock.
    // Creating the window has also given the thread the message queue that PostThreadMessageW
    // needs.
    ready.set_value();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // DispatchMessageW ignores messages without a window, so jobs are run here.
        if (msg.hwnd == nullptr && msg.message == WM_JOB) {
            // Takes back what post() released; an exception from the job goes into its future, not
            // into this loop.
            std::unique_ptr<std::packaged_task<void()>> job(reinterpret_cast<std::packaged_task<void()>*>(msg.lParam));
            (*job)();
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Destroying the window still sends it messages, and they must not find this owner.
    if (IsWindow(window.get())) SetWindowLongPtrW(window.get(), GWLP_USERDATA, 0);
    else window.release();  // a test destroyed it
}

std::future<void> WindowThread::post(std::function<void()> job) {
    auto task = std::make_unique<std::packaged_task<void()>>(std::move(job));
    auto done = task->get_future();
    if (!PostThreadMessageW(threadId_, WM_JOB, 0, reinterpret_cast<LPARAM>(task.get())))
        throw std::runtime_error("cannot post a job");
    // Released only after the post succeeded; on failure the throw above deletes the task.
    task.release();
    return done;
}

void WindowThread::call(std::function<void()> job) {
    auto done = post(std::move(job));
    // Pumping instead of blocking lets the job send messages to the caller's windows without a
    // deadlock.
    const bool finished = pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; });
    // Returns from call() on a timeout, so get() below never blocks.
    ASSERT_TRUE(finished) << "the job on the window thread did not finish";
    done.get();
}

std::vector<Envelope> WindowThread::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

LRESULT WindowThread::receive(HWND window, const COPYDATASTRUCT& copyData, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard lock(mutex_);
        // Copied, since lpData is valid only while the message is handled.
        received_.push_back({wParam, copyData.dwData,
                             std::string(static_cast<const char*>(copyData.lpData), copyData.cbData)});
    }
    if (answer_ == CopyDataAnswer::asDefault) return DefWindowProcW(window, WM_COPYDATA, wParam, lParam);
    return copyDataAnswer(copyData.dwData, copyData.cbData);
}

}  // namespace kvos::wintest
