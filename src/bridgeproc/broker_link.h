// The bridge's link to the broker: the MQTT client on a thread of its own.
//
// Why a thread: the window thread must answer a WM_COPYDATA as soon as it
// comes (the local sender waits in SendMessageTimeout), and the client waits
// for its socket in poll(). Joining both waits on one thread would take the
// socket out of the client (an event selected on it would tie the socket's
// readiness to the window's messages, and TLS holds bytes the socket no
// longer shows). So the client keeps its thread and its socket, the window
// thread keeps the journal, the streams and the windows, and they hand over
// through two queues: publications go to the client's thread, which takes
// them at every round of its poll; what the
// broker says comes back to the window thread as calls that the owner's
// window runs when it takes the message posted for them. The client's
// objects are never touched from the window thread, nor the bridge's from
// the client's.
//
// What waits for the window thread is bounded in bytes (backlogBound): a
// long publication that comes while more than that waits is dropped, as a
// broker that lost it would have (the far desk's stream sends it again when
// asked), so a far desk that floods the link takes no more of this process's
// memory than the bound. Short ones (presence, acknowledgements, short
// texts) always pass: it is the long ones that weigh.
//
// The window thread wakes the client's thread when it hands a publication
// over (mqtt::Client::wake, the one call it makes on the client), so the
// publication goes at once, and an idle link sleeps until the session's
// next deadline: the keep-alive, a reconnection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "winutil/windows_headers.h"

namespace kvos::bridgeproc {

// What the broker said, told on the window thread.
class BrokerEvents {
public:
    virtual ~BrokerEvents() = default;
    virtual void linkUp(bool sessionPresent) = 0;
    virtual void subscribed() = 0;
    virtual void arrived(const std::string& topic, const std::string& payload) = 0;
    // Long publications dropped since the last call, because the window
    // thread was behind by more than the link holds for it.
    virtual void droppedWhileBehind(std::size_t publications, std::uint64_t bytes) = 0;
    virtual void linkDown(const std::string& why) = 0;
    // Just before linkDown, for every link lost or attempt failed: why,
    // the endpoint it was to, and when the next attempt goes.
    virtual void attemptFailed(const std::string& why, std::size_t endpoint, std::chrono::milliseconds retryIn) = 0;
    // The client gave up for good (refused credentials, a certificate).
    virtual void stopped(const std::string& why) = 0;
};

class BrokerLink final : private mqtt::SessionEvents {
public:
    // The message posted to `owner` for the calls handed over; the owner's
    // window procedure calls runHandedOver() on it.
    static constexpr UINT handOverMessage = WM_APP + 0x4B;

    // Makes one payload of publications that may go together.
    using Join = std::function<std::string(const std::vector<std::string>& payloads)>;

    // The endpoints are one broker or the nodes of one cluster (mqtt::Client).
    // Publications that may join one on a topic and wait together for the
    // client go as one there, at QoS 1, made by `join`: at least one of them
    // is that topic's own, and joinedBound and joinedMost bound them.
    BrokerLink(std::vector<mqtt::Endpoint> endpoints, mqtt::SessionOptions options, HWND owner, BrokerEvents& events,
               Join join = nullptr);
    ~BrokerLink() override;
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // The client's thread starts; subscriptions and publications made before
    // go out once the link is up.
    void start(std::vector<mqtt::TopicFilter> subscriptions);
    // At QoS 1 unless told 0: a QoS 0 publication made while the link is
    // down is dropped. `joinsOn` names the topic of a joined publication it
    // may go in (its own, or another it may ride with); none when empty.
    void publish(std::string topic, std::string payload, bool retain = false, std::uint8_t qos = 1,
                 std::string joinsOn = {});
    // More subscriptions, kept like those given to start().
    void subscribe(std::vector<mqtt::TopicFilter> filters);
    // Whether the client has taken every publication handed over and is
    // not in the middle of taking some (a write waits while the broker does
    // not read). Resends wait for it rather than pile up behind.
    bool keepingUp();
    // A clean end: what was handed over is given to the client and
    // acknowledged (for a couple of seconds at most), then the broker is
    // told, so it drops the will, and the thread ends.
    void disconnect();

    // On the window thread: the broker's calls handed over since the last.
    void runHandedOver();
    // On the window thread: which endpoint the link told by the last
    // linkUp() is to.
    std::size_t linkedEndpoint() const { return linkedEndpoint_; }

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        bool retain;
        std::uint8_t qos;
        std::string joinsOn;
    };

    void run();
    void takePublications();
    // How many of the first publications go as one.
    std::size_t joinedAtFront(const std::deque<Outgoing>& taking) const;
    // False when the client cannot take it yet and it must wait.
    bool publishFront(const std::deque<Outgoing>& taking, std::size_t count);
    void takeSubscriptions();
    void handOver(std::function<void()> call);
    bool makeRoomFor(std::size_t bytes);
    void letGo(std::size_t bytes);
    void drop(std::size_t bytes);
    void reportDropped();

    // mqtt::SessionEvents, on the client's thread.
    void connected(bool sessionPresent) override;
    void message(const mqtt::Publish& publish) override;
    void subscribed(std::uint16_t packetId, const std::vector<std::uint8_t>& returnCodes) override;
    void connectionLost(const mqtt::Problem& problem) override;
    void stopped(const mqtt::Problem& problem) override;

    HWND owner_;
    BrokerEvents& events_;
    Join join_;
    mqtt::Client client_;
    std::vector<mqtt::TopicFilter> subscriptions_;

    std::mutex mutex_;
    std::deque<Outgoing> outgoing_;
    std::vector<std::vector<mqtt::TopicFilter>> subscribing_;
    bool taking_ = false;  // publications taken from outgoing_ are being given to the client
    std::deque<std::function<void()>> handedOver_;
    bool wakePosted_ = false;
    std::size_t waitingBytes_ = 0;  // of the publications handed over, not yet taken
    std::size_t dropped_ = 0;
    std::uint64_t droppedBytes_ = 0;
    bool dropReportHandedOver_ = false;
    std::size_t linkedEndpoint_ = 0;  // the window thread's

    std::atomic<bool> stopping_{false};
    std::atomic<bool> disconnecting_{false};
    std::thread thread_;
};

}  // namespace kvos::bridgeproc
