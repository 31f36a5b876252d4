// The whole core over the Win32 platform: two threads, each a host with a
// hidden top-level window and a control, talking through real messages and
// real timers.

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/connection_state.h"
#include "control/uctrlKVOS.h"
#include "host/events.h"
#include "host/result_codes.h"
#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

using namespace std::chrono_literals;
using kvos::win32::Win32Platform;
using kvos::wintest::WindowThread;
using kvos::wintest::pumpUntil;

// Freed memory is written over and never handed out again, so that a use
// after free shows in these tests as a crash rather than by chance.
void operator delete(void* block) noexcept {
    if (block) std::memset(block, 0xDD, _msize(block));
}
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }

namespace {

using Events = std::vector<kvos::Event>;

// Events arrive on the host's thread; the test reads them from its own.
class Sink : public kvos::uctrlKVOSEvents {
public:
    std::vector<kvos::Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Host code run from ConnectionRequest, on the host's thread.
    std::function<void(std::int32_t)> onConnectionRequest;

    void raise(const kvos::Event& event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        if (event.id == kvos::idConnectionRequest && onConnectionRequest) onConnectionRequest(event.ConId);
    }

private:
    mutable std::mutex mutex_;
    std::vector<kvos::Event> events_;
};

// A program with its own thread, window and control. The control lives and
// goes on that thread, as controls do.
struct Host {
    explicit Host(const std::u16string& name)
        : thread(std::wstring(name.begin(), name.end()), WindowThread::CopyDataAnswer::asDefault) {
        thread.call([this, name] {
            control = kvos::uctrlKVOS::create(Win32Platform::forCurrentThread(), &sink);
            control->init(name, kvos::win32::fromHwnd(thread.hwnd()));
        });
    }
    ~Host() {
        thread.call([this] { control.reset(); });
    }

    // Runs a call on the control on its thread and hands back the result.
    template <typename Call>
    auto on(Call call) {
        decltype(call(*control)) result{};
        thread.call([&] { result = call(*control); });
        return result;
    }

    bool awaitEvents(std::size_t count) {
        return pumpUntil([&] { return sink.events().size() >= count; }, 10s);
    }

    Sink sink;
    WindowThread thread;
    std::shared_ptr<kvos::uctrlKVOS> control;
};

TEST(CoreOverWin32, UnitDataGoesBothWays) {
    Host alpha(u"Alpha");
    Host beta(u"Beta");
    // The control hands the text back as the ANSI code page carried it.
    std::u16string toBeta = u"caf\u00e9 for Beta";
    EXPECT_EQ(alpha.on([&](kvos::uctrlKVOS& c) { return c.sendUnitData(u"bETA", toBeta); }), kvos::resOk);
    ASSERT_TRUE(beta.awaitEvents(1));
    EXPECT_EQ(beta.sink.events(), Events{kvos::unitDataArrival(u"caf\u00e9 for Beta")});

    std::u16string toAlpha = u"and back";
    EXPECT_EQ(beta.on([&](kvos::uctrlKVOS& c) { return c.sendUnitData(u"Alpha", toAlpha); }), kvos::resOk);
    ASSERT_TRUE(alpha.awaitEvents(1));
    EXPECT_EQ(alpha.sink.events(), Events{kvos::unitDataArrival(u"and back")});

    std::u16string nowhere = u"x";
    EXPECT_EQ(alpha.on([&](kvos::uctrlKVOS& c) { return c.sendUnitData(u"Gamma", nowhere); }),
              kvos::resNoDestination);
}

TEST(CoreOverWin32, AConnectionOpensCarriesDataAndCloses) {
    Host alpha(u"Alpha");
    Host beta(u"Beta");
    beta.sink.onConnectionRequest = [&beta](std::int32_t id) { beta.control->Accept(id, u"welcome"); };

    EXPECT_EQ(alpha.on([](kvos::uctrlKVOS& c) { return c.openConnection(5, u"Beta", u"hello"); }), kvos::resOk);
    ASSERT_TRUE(alpha.awaitEvents(1));
    EXPECT_EQ(alpha.sink.events(), Events{kvos::connected(5, u"welcome")});
    EXPECT_EQ(beta.sink.events(), Events{kvos::connectionRequest(99, u"hello")});

    EXPECT_EQ(alpha.on([](kvos::uctrlKVOS& c) { return c.sendData(5, u"payload"); }), kvos::resOk);
    ASSERT_TRUE(beta.awaitEvents(2));
    EXPECT_EQ(beta.sink.events().back(), kvos::dataArrival(99, u"payload"));

    EXPECT_EQ(beta.on([](kvos::uctrlKVOS& c) { return c.closeConnection(99, u"bye"); }), kvos::resOk);
    ASSERT_TRUE(alpha.awaitEvents(2));
    EXPECT_EQ(alpha.sink.events().back(), kvos::connectionClosed(5, kvos::reasonRemoteClose, u"bye"));
}

TEST(CoreOverWin32, AControlLeakedPastItsThreadIsReleasedLaterWithoutTouchingWhatTheThreadFreed) {
    std::shared_ptr<kvos::uctrlKVOS> leaked;
    {
        WindowThread host(kvos::wintest::uniqueTitle(L"kvos Leaky host"), WindowThread::CopyDataAnswer::asDefault);
        host.call([&] {
            leaked = kvos::uctrlKVOS::create(Win32Platform::forCurrentThread());
            // A window the thread leaves to the window system, which destroys
            // it as the thread ends, after the thread's platform has gone.
            const HWND window = kvos::wintest::createTestWindow(kvos::wintest::uniqueTitle(L"kvos Leaky")).release();
            leaked->init(u"Leaky", kvos::win32::fromHwnd(window));
        });
        ASSERT_TRUE(leaked->hooked());
    }
    // The thread has ended, and its platform with it.
    const std::weak_ptr<kvos::ModWM> state = leaked->state().shared_from_this();
    leaked.reset();
    EXPECT_TRUE(state.expired()) << "the thread state goes with its last control";
}

}  // namespace
