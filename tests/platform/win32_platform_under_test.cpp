// The contract's platform over Win32: real threads, each with a message
// loop and its own Win32Platform, and hidden top-level test windows.

#include "winutil/windows_headers.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <vector>

#include "platform_under_test.h"
#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

namespace kvos::contract {
namespace {

using win32::fromHwnd;
using win32::toHwnd;
using win32::Win32Platform;

// Copies the text one code unit at a time. wchar_t has 16 bits on Windows, as char16_t has, so
// surrogate pairs come through unchanged.
std::wstring wide(std::u16string_view text) { return {text.begin(), text.end()}; }

// A subclass the way host programs have long made one: by replacing the
// window procedure and calling the one it replaced.
class HostSubclassing {
public:
    // The property goes on before the procedure is swapped, because windowProc finds its object
    // through it: a message handled with the new procedure but no property would call through a
    // null pointer. It must run on the window's own thread, so that no message is dispatched
    // before previous_ is set.
    HostSubclassing(HWND window, WindowHook& hook) : window_(window), hook_(hook) {
        SetPropW(window_, property, this);
        previous_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HostSubclassing::windowProc)));
    }
    // Undoes the constructor in reverse, so the property is there for as long as windowProc can be
    // called. It writes previous_ over whatever procedure is current, so a subclass put on later
    // would drop out of the chain; hence the rule that the one on top goes first.
    ~HostSubclassing() {
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        RemovePropW(window_, property);
    }
    // The window property holds this object's address, so a copy would not be the one the window
    // calls.
    HostSubclassing(const HostSubclassing&) = delete;
    HostSubclassing& operator=(const HostSubclassing&) = delete;

private:
    static constexpr wchar_t property[] = L"kvos.contract.HostSubclassing";

    // Static because Win32 takes a plain function pointer; the object comes from the window's
    // property instead.
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<HostSubclassing*>(GetPropW(window, property));
        const WindowMessage received{fromHwnd(window), message, static_cast<std::uintptr_t>(wParam),
                                     static_cast<std::intptr_t>(lParam), nullptr};
        // CallWindowProcW rather than a direct call, since the value Windows gave for the old
        // procedure may be a handle that just this function understands. The lambda refers to this
        // call's arguments, so the hook may not keep it for later.
        const PassOn passOn = [&] { return CallWindowProcW(self->previous_, window, message, wParam, lParam); };
        return self->hook_.windowProc(received, passOn);
    }

    HWND window_;
    WindowHook& hook_;
    WNDPROC previous_ = nullptr;
};

// Win32 ties a window to the thread that made it, so work on windows and subclasses is carried
// over to thread_, while the test's thread waits for the result.
class Win32TestThread final : public TestThread {
public:
    explicit Win32TestThread(const std::u16string& name) : thread_(wintest::uniqueTitle(L"kvos thread " + wide(name))) {}

    // Windows and subclasses go on the thread that made them.
    ~Win32TestThread() override {
        // Subclasses go first, since their destructors still use the windows. Waiting keeps both
        // containers alive until the job is through with them.
        thread_.post([this] {
                  subclasses_.clear();
                  windows_.clear();
              })
            .wait();
    }

    void run(const Job& job) override {
        // forCurrentThread() is asked inside the lambda, so it gives the Platform of this thread
        // and not that of the test's thread.
        thread_.call([&job] { job(Win32Platform::forCurrentThread()); });
    }

    // Runs the job on the thread without waiting for it.
    std::future<void> start(Job job) {
        // The job is moved into the lambda, because the caller may have left its scope before the
        // thread gets to it.
        return thread_.post([job = std::move(job)] { job(Win32Platform::forCurrentThread()); });
    }

    bool runUntil(const std::function<bool()>& done) override {
        bool finished = false;
        thread_.call([&] { finished = wintest::pumpUntil(done); });
        return finished;
    }

    Hwnd createWindow(const std::u16string& title) override {
        Hwnd window = 0;
        thread_.call([&] {
            windows_.push_back(wintest::createTestWindow(wide(title)));
            window = fromHwnd(windows_.back().get());
        });
        return window;
    }

    void destroyWindow(Hwnd window) override {
        // Erasing the entry destroys the window through its owning handle, on the thread that made
        // it. A handle not in the list changes nothing.
        thread_.call([&] { std::erase_if(windows_, [&](const auto& w) { return w.get() == toHwnd(window); }); });
    }

    bool ownsWindow(Hwnd window) const override {
        // For a window that no longer exists Windows returns thread id 0, so a destroyed window
        // counts as not owned.
        return GetWindowThreadProcessId(toHwnd(window), nullptr) == thread_.threadId();
    }

    LResult sendMessage(Hwnd window, std::uint32_t message) override {
        // Sent from the test's thread, this waits until the window's own thread has answered, so
        // that thread must be taking messages.
        return SendMessageW(toHwnd(window), message, 0, 0);
    }

    void addHostSubclass(Hwnd window, WindowHook& subclass) override {
        thread_.call([&] { subclasses_[&subclass] = std::make_unique<HostSubclassing>(toHwnd(window), subclass); });
    }

    void removeHostSubclass(Hwnd, WindowHook& subclass) override {
        thread_.call([&] { subclasses_.erase(&subclass); });
    }

    void hang() override {
        // Shared with the job, because hang() may return and drop its copy while the thread is
        // still inside set_value().
        auto started = std::make_shared<std::promise<void>>();
        // A promise can be fulfilled once, so another hang needs a new one.
        release_ = std::promise<void>();
        hung_ = thread_.post([started, released = release_.get_future().share()] {
            started->set_value();
            released.wait();
        });
        // Without this wait the thread could still be answering messages when hang() returns.
        started->get_future().wait();
    }

    void resume() override {
        // Goes with one earlier hang(): setting the same promise twice throws. The wait after it
        // ensures that the blocking job has ended.
        release_.set_value();
        hung_.wait();
    }

private:
    wintest::WindowThread thread_;
    std::vector<winutil::unique_hwnd> windows_;
    std::map<WindowHook*, std::unique_ptr<HostSubclassing>> subclasses_;
    std::promise<void> release_;
    std::future<void> hung_;
};

class Win32PlatformUnderTest final : public PlatformUnderTest {
public:
    std::unique_ptr<TestThread> startThread(const std::u16string& name) override {
        return std::make_unique<Win32TestThread>(name);
    }

    std::u16string uniqueTitle(std::u16string_view base) override { return winutil::utf16(wintest::uniqueTitle(wide(base))); }

    void runAtOnce(TestThread& first, const Job& firstJob, TestThread& second, const Job& secondJob) override {
        // Both threads wait at the start line until both are there. The
        // jobs' own bounded waits end them, so waiting for them has no limit.
        std::promise<void> startLine;
        const std::shared_future<void> start = startLine.get_future().share();
        std::promise<void> firstReady, secondReady;
        // The promise and the job are held by reference, which works because runAtOnce stays until
        // both jobs are done.
        auto atTheLine = [&start](std::promise<void>& ready, const Job& job) {
            return [&ready, &job, start](Platform& p) {
                ready.set_value();
                start.wait();
                job(p);
            };
        };
        // Both must be Win32 threads, and two different ones: on a single thread the first job
        // would wait at the line and the second would never get there.
        auto firstDone = static_cast<Win32TestThread&>(first).start(atTheLine(firstReady, firstJob));
        auto secondDone = static_cast<Win32TestThread&>(second).start(atTheLine(secondReady, secondJob));
        firstReady.get_future().wait();
        secondReady.get_future().wait();
        startLine.set_value();
        firstDone.get();
        secondDone.get();
    }
};

}  // namespace

std::unique_ptr<PlatformUnderTest> makePlatformUnderTest() { return std::make_unique<Win32PlatformUnderTest>(); }

std::unique_ptr<PlatformUnderTest> makePlatformUnderTest(int codePage) {
    // The code page can be compared but not chosen here: asking for 932 in a process that runs
    // with 1252 gives null.
    if (GetACP() != static_cast<UINT>(codePage)) return nullptr;
    return makePlatformUnderTest();
}

}  // namespace kvos::contract
