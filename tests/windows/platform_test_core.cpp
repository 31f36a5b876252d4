// The whole core over the Win32 platform: two threads, each a host with a
// hidden top-level window and a control, talking through real messages and
// real timers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "control/uctrlKVOS.h"
#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "window_thread.h"

using namespace std::chrono_literals;
using kvos::win32::Win32Platform;
using kvos::wintest::WindowThread;
using kvos::wintest::pumpUntil;

namespace {

// Events arrive on the host's thread; the test reads them from its own.
class Sink : public kvos::uctrlKVOSEvents {
public:
    std::vector<std::u16string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Host code run from ConnectionRequest, on the host's thread.
    std::function<void(std::int32_t)> onConnectionRequest;

    void raise(const kvos::Event& event) override {
        switch (event.id) {
            case kvos::idUnitDataArrival: record(u"unit data: " + event.data); break;
            case kvos::idConnectionRequest:
                record(u"request " + id(event.ConId) + u": " + event.data);
                if (onConnectionRequest) onConnectionRequest(event.ConId);
                break;
            case kvos::idConnected: record(u"connected " + id(event.ConId) + u": " + event.data); break;
            case kvos::idConnectionClosed: record(u"closed " + id(event.ConId) + u": " + event.data); break;
            case kvos::idDataArrival: record(u"data " + id(event.ConId) + u": " + event.data); break;
        }
    }

private:
    static std::u16string id(std::int32_t value) {
        const std::string text = std::to_string(value);
        return {text.begin(), text.end()};
    }
    void record(std::u16string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::u16string> events_;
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
    EXPECT_EQ(beta.sink.events(), std::vector<std::u16string>{u"unit data: caf\u00e9 for Beta"});

    std::u16string toAlpha = u"and back";
    EXPECT_EQ(beta.on([&](kvos::uctrlKVOS& c) { return c.sendUnitData(u"Alpha", toAlpha); }), kvos::resOk);
    ASSERT_TRUE(alpha.awaitEvents(1));
    EXPECT_EQ(alpha.sink.events(), std::vector<std::u16string>{u"unit data: and back"});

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
    EXPECT_EQ(alpha.sink.events(), std::vector<std::u16string>{u"connected 5: welcome"});
    EXPECT_EQ(beta.sink.events(), std::vector<std::u16string>{u"request 99: hello"});

    EXPECT_EQ(alpha.on([](kvos::uctrlKVOS& c) { return c.sendData(5, u"payload"); }), kvos::resOk);
    ASSERT_TRUE(beta.awaitEvents(2));
    EXPECT_EQ(beta.sink.events().back(), u"data 99: payload");

    EXPECT_EQ(beta.on([](kvos::uctrlKVOS& c) { return c.closeConnection(99, u"bye"); }), kvos::resOk);
    ASSERT_TRUE(alpha.awaitEvents(2));
    EXPECT_EQ(alpha.sink.events().back(), u"closed 5: bye");
}

}  // namespace
