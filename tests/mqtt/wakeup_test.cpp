// The wake handle of the client's wait, natively and under Wine: a wake from
// another thread ends a long wait, a wake that comes
// before the wait is kept, and many wakes end one wait only.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mqtt/socket.h"

namespace {

using namespace std::chrono_literals;

// A wait that only a wake can end within `patience`; a test that fails
// still ends when it is over.
constexpr auto forever = 40s;
constexpr auto patience = 20s;

TEST(MqttWakeup, AWakeFromAnotherThreadEndsALongWait) {
    mqtt::Wakeup wakeup;
    ASSERT_TRUE(wakeup.valid());
    auto waited = std::async(std::launch::async, [&] { return wakeup.wait(forever); });
    std::this_thread::sleep_for(100ms);
    std::thread([&] { wakeup.wake(); }).join();
    ASSERT_EQ(waited.wait_for(patience), std::future_status::ready) << "the wake did not end the wait";
    EXPECT_TRUE(waited.get());
}

TEST(MqttWakeup, AWakeBeforeTheWaitIsKeptAndManyEndOneWait) {
    mqtt::Wakeup wakeup;
    ASSERT_TRUE(wakeup.valid());
    EXPECT_FALSE(wakeup.wait(0ms)) << "nothing woke it yet";
    for (int i = 0; i < 3; ++i) wakeup.wake();
    EXPECT_TRUE(wakeup.wait(0ms));
    EXPECT_FALSE(wakeup.wait(50ms)) << "the three wakes were taken as one";
    // Taken, the handle wakes again.
    wakeup.wake();
    EXPECT_TRUE(wakeup.wait(0ms));
}

}  // namespace
