// The contract's platform over the simulated desktop. Its threads take
// turns on the one OS thread that runs the test; a message sent to another
// thread's window is simply called.

#include <set>

#include "platform_under_test.h"
#include "sim/sim_desktop.h"

namespace kvos::contract {
namespace {

// How many rounds of timer ticks runUntil gives a condition to come true.
constexpr int tickLimit = 10'000;

LResult testWindowProc(const WindowMessage& message) {
    if (message.message == testwindow::probeMessage) return testwindow::probeAnswer;
    if (message.copyData) return testwindow::copyDataAnswer(message.copyData->dwData, message.copyData->cbData);
    return 0;
}

class SimTestThread final : public TestThread {
public:
    explicit SimTestThread(sim::SimThread& thread) : thread_(thread) {}

    void run(const Job& job) override { job(thread_); }

    bool runUntil(const std::function<bool()>& done) override {
        for (int round = 0; round < tickLimit && !done(); ++round) thread_.fireTimers();
        return done();
    }

    Hwnd createWindow(const std::u16string& title) override {
        const Hwnd window = thread_.createWindow(title, &testWindowProc);
        windows_.insert(window);
        return window;
    }

    void destroyWindow(Hwnd window) override { desktop().destroyWindow(window); }
    bool ownsWindow(Hwnd window) const override { return windows_.count(window) != 0; }

    LResult sendMessage(Hwnd window, std::uint32_t message) override {
        return desktop().deliver(window, message, 0, nullptr).answer;
    }

    // The simulated desktop has one kind of subclass: a hook in the chain.
    void addHostSubclass(Hwnd window, WindowHook& subclass) override { thread_.hookWindow(window, subclass); }
    void removeHostSubclass(Hwnd window, WindowHook& subclass) override { thread_.unhookWindow(window, subclass); }

    void hang() override { setHung(true); }
    void resume() override { setHung(false); }

private:
    sim::SimDesktop& desktop() const { return thread_.desktop(); }

    void setHung(bool hung) {
        for (const Hwnd window : windows_)
            if (desktop().isWindow(window)) desktop().setHung(window, hung);
    }

    sim::SimThread& thread_;
    std::set<Hwnd> windows_;
};

class SimPlatformUnderTest final : public PlatformUnderTest {
public:
    explicit SimPlatformUnderTest(int codePage) : desktop_(codePage) {}

    std::unique_ptr<TestThread> startThread(const std::u16string& name) override {
        return std::make_unique<SimTestThread>(desktop_.createThread(std::string(name.begin(), name.end())));
    }

    std::u16string uniqueTitle(std::u16string_view base) override { return std::u16string(base) + u" sim"; }

    // One after the other: nothing else can happen at once on one OS thread.
    void runAtOnce(TestThread& first, const Job& firstJob, TestThread& second, const Job& secondJob) override {
        first.run(firstJob);
        second.run(secondJob);
    }

private:
    sim::SimDesktop desktop_;
};

}  // namespace

std::unique_ptr<PlatformUnderTest> makePlatformUnderTest() { return makePlatformUnderTest(1252); }

std::unique_ptr<PlatformUnderTest> makePlatformUnderTest(int codePage) {
    return std::make_unique<SimPlatformUnderTest>(codePage);
}

}  // namespace kvos::contract
