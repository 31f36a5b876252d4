// A platform under test: what the contract cases need from a platform beyond
// the Platform interface itself, made once over the simulated desktop and
// once over Win32. Everything here is called from the test's own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "test_window.h"

namespace kvos::contract {

using Job = std::function<void(Platform&)>;

// A thread of the platform with its own Platform and the windows it owns.
class TestThread {
public:
    virtual ~TestThread() = default;

    // Runs the job on the thread and returns once it has run.
    virtual void run(const Job& job) = 0;
    // Lets the thread take its messages, and so its timer ticks, until
    // done() holds (asked on the thread); false if it never did.
    virtual bool runUntil(const std::function<bool()>& done) = 0;

    // A top-level window of the thread whose own procedure answers as
    // test_window.h says.
    virtual Hwnd createWindow(const std::u16string& title) = 0;
    virtual void destroyWindow(Hwnd window) = 0;
    virtual bool ownsWindow(Hwnd window) const = 0;
    // Sends the message to the window as the window system delivers one.
    virtual LResult sendMessage(Hwnd window, std::uint32_t message) = 0;

    // A subclass installed the way a host program installs one, not through
    // the Platform. Only the one on top may be removed.
    virtual void addHostSubclass(Hwnd window, WindowHook& subclass) = 0;
    virtual void removeHostSubclass(Hwnd window, WindowHook& subclass) = 0;

    // Until resume, the thread takes no messages: its windows are hung.
    virtual void hang() = 0;
    virtual void resume() = 0;
};

class PlatformUnderTest {
public:
    virtual ~PlatformUnderTest() = default;

    virtual std::unique_ptr<TestThread> startThread(const std::u16string& name) = 0;
    // A title that no other test program on the desktop uses.
    virtual std::u16string uniqueTitle(std::u16string_view base) = 0;
    // Runs each job on its thread, both starting at the same moment, and
    // returns once both have run.
    virtual void runAtOnce(TestThread& first, const Job& firstJob, TestThread& second, const Job& secondJob) = 0;
};

// The platform of this build with its usual ANSI code page.
std::unique_ptr<PlatformUnderTest> makePlatformUnderTest();
// One whose ANSI code page is `codePage`; null when this process cannot
// have it (Windows sets it per process, from the locale it starts in).
std::unique_ptr<PlatformUnderTest> makePlatformUnderTest(int codePage);

}  // namespace kvos::contract
