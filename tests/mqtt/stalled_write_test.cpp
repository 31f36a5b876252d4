// Writes to a broker that reads nothing, on Winsock under Wine: a listener
// of the test's own on a free loopback port answers CONNECT and then takes
// no byte more, so the client's socket fills. The write gives up at the
// deadline rather than wait for ever, and a wake from another thread ends
// the wait sooner.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/client.h"

namespace {

using namespace std::chrono_literals;

// Accepts one client, reads its CONNECT, grants it, and reads nothing after.
class DeafBroker {
public:
    DeafBroker() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        serving_ = std::thread([this] {
            client_ = ::accept(listener_, nullptr, nullptr);
            if (client_ == INVALID_SOCKET) return;
            char connect[256];
            ::recv(client_, connect, sizeof connect, 0);
            const char connack[] = {0x20, 0x02, 0x00, 0x00};
            ::send(client_, connack, sizeof connack, 0);
        });
    }
    ~DeafBroker() {
        ::closesocket(listener_);
        if (serving_.joinable()) serving_.join();
        if (client_ != INVALID_SOCKET) ::closesocket(client_);
    }
    DeafBroker(const DeafBroker&) = delete;
    DeafBroker& operator=(const DeafBroker&) = delete;

    // Drops the client: a write that waits for ever ends with an error.
    void hangUp() {
        if (serving_.joinable()) serving_.join();
        ::closesocket(std::exchange(client_, INVALID_SOCKET));
    }

    std::uint16_t port = 0;

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    std::thread serving_;
};

class Recorder : public mqtt::SessionEvents {
public:
    void connected(bool) override { ++connects; }
    void connectionLost(const mqtt::Problem& problem) override { losses.push_back(problem); }
    std::atomic<int> connects{0};
    std::vector<mqtt::Problem> losses;
};

mqtt::SessionOptions optionsWith(std::chrono::milliseconds writeBound) {
    mqtt::SessionOptions options;
    options.clientId = "deaf";
    options.keepAlive = 60s;
    options.pingTimeout = writeBound;
    options.backoff = {10s, 10s, 0};  // no second link within a test
    return options;
}

// Publications far past what the sockets hold: 32 MiB.
void publishPastTheBuffers(mqtt::Client& client) {
    for (int i = 0; i < 32; ++i) client.publish("large", mqtt::Bytes(1 << 20, 'x'), 1);
}

double secondsSince(mqtt::TimePoint start) { return std::chrono::duration<double>(mqtt::Clock::now() - start).count(); }

TEST(MqttStalledWrite, AWriteTheBrokerTakesNothingOfIsALostLinkAndReturns) {
    DeafBroker broker;
    ASSERT_NE(broker.port, 0);
    Recorder events;
    mqtt::Client client(mqtt::Endpoint{"127.0.0.1", broker.port, 5s, std::nullopt}, optionsWith(2s), events);
    ASSERT_TRUE(client.pollUntil([&] { return events.connects > 0; }, 10s));
    publishPastTheBuffers(client);
    const auto started = mqtt::Clock::now();
    auto writing = std::async(std::launch::async, [&] { return client.pollUntil([&] { return !events.losses.empty(); }, 30s); });
    const bool returned = writing.wait_for(20s) == std::future_status::ready;
    if (!returned) broker.hangUp();
    ASSERT_TRUE(returned) << "the write still waited after 20 s";
    ASSERT_TRUE(writing.get());
    EXPECT_LE(secondsSince(started), 10.0) << "by the 2 s deadline, with room for a loaded machine";
    EXPECT_EQ(events.losses[0].failure, mqtt::Failure::writeTimeout) << events.losses[0].text();
}

TEST(MqttStalledWrite, AWakeEndsARoundThatWaitsInAWrite) {
    DeafBroker broker;
    ASSERT_NE(broker.port, 0);
    Recorder events;
    mqtt::Client client(mqtt::Endpoint{"127.0.0.1", broker.port, 5s, std::nullopt}, optionsWith(60s), events);
    ASSERT_TRUE(client.pollUntil([&] { return events.connects > 0; }, 10s));
    publishPastTheBuffers(client);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto polling = std::async(std::launch::async, [&] {
        while (!stop) {
            client.poll(1h);
            ++rounds;
        }
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(rounds, 0) << "a round ended while the write had no room and nothing woke it";
    stop = true;
    const auto woken = mqtt::Clock::now();
    client.wake();
    const bool ended = polling.wait_for(20s) == std::future_status::ready;
    if (!ended) broker.hangUp();
    ASSERT_TRUE(ended) << "the wake did not end the write's wait";
    EXPECT_LE(secondsSince(woken), 10.0) << "by the wake, long before the 60 s deadline";
    EXPECT_TRUE(events.losses.empty()) << "the wake ended the wait, not the link";
}

}  // namespace
