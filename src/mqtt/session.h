// The client's side of an MQTT 3.1.1 session, without a socket: it is told
// when the link comes up, what bytes arrived, when the link went down and
// what time it is, and it answers by writing packets to the link, closing it
// and reporting to its events. It keeps what outlives one link: the packet
// ids in use, the QoS 1 messages not yet acknowledged in the order they were
// published, the subscriptions, and when to try the broker again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/backoff.h"
#include "mqtt/codec.h"
#include "mqtt/packet_ids.h"

namespace mqtt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Why a link ended or the session stopped.
enum class Failure {
    none,
    connectFailed,   // the socket could not be opened, for another reason than those below
    hostNotFound,    // the broker's host name does not resolve
    connectionRefused,  // nothing listens on the broker's port
    connectTimeout,  // the broker's host did not answer in time
    tlsFailed,       // the TLS handshake failed (not the certificate: that is tlsRefused)
    closedBeforeConnack,  // the link was closed after CONNECT, before CONNACK came
    refused,         // the broker answered CONNACK with a refusal
    connackTimeout,  // no CONNACK in time
    pingTimeout,     // no PINGRESP in time: the broker is gone or frozen
    writeTimeout,    // the broker took none of our bytes in time: frozen or gone
    protocolError,   // the broker sent a malformed or unexpected packet
    packetTooLarge,  // the broker sent a packet past the incoming limit
    closedByBroker,  // the broker closed the link
    linkError,       // the socket failed
    clientIdInUse,   // knocked off again and again: another client has our id
    tlsRefused,      // the broker's certificate was refused, or there is no TLS
    subscriptionRefused,  // SUBACK 0x80 for a topic filter
};
const char* describe(Failure failure);

struct Problem {
    Failure failure = Failure::none;
    std::string detail;
    std::uint8_t connackCode = 0;  // with Failure::refused
    // With a link lost or not opened: how long until the next attempt.
    std::chrono::milliseconds retryIn{0};
    std::string text() const;
};

struct SessionOptions {
    std::string clientId;
    std::optional<std::string> userName;
    std::optional<Bytes> password;
    std::optional<Will> will;
    bool cleanSession = false;
    // PINGREQ goes when nothing was sent for a keep-alive, and also when
    // nothing was received for one (a broker frozen under our traffic).
    std::chrono::seconds keepAlive{30};  // 0: no keep-alive
    // How long a PINGREQ waits for its PINGRESP, and a write for the broker
    // to take any of its bytes (with or without a keep-alive).
    std::chrono::milliseconds pingTimeout{10'000};
    std::chrono::milliseconds connackTimeout{10'000};
    // QoS 1 messages on the wire at once, awaiting their PUBACK; later ones
    // wait in order.
    std::size_t maxInflight = 20;
    // The largest packet taken from the broker; a larger one ends the link.
    std::uint32_t maxIncomingPacket = 16u << 20;
    BackoffPolicy backoff;
    std::uint64_t jitterSeed = 0;  // 0: seeded from the system
    // Two clients with one client id knock each other off the broker in
    // turn. A link the broker closes within `stableAfter` of its CONNACK,
    // while none of our publications awaits its PUBACK, counts as knocked
    // off; after `knockOffLimit` of them in a row the
    // session stops with Failure::clientIdInUse when the next link opens,
    // instead of taking the id back. An attempt that finds no broker starts
    // the count again: a dying broker closes young links too.
    unsigned knockOffLimit = 3;
    std::chrono::milliseconds stableAfter{10'000};
    // A broker with Nagle's algorithm on holds its next small write until
    // we acknowledge its last one, and an idle TCP delays that
    // acknowledgement (40 ms on Linux, 200 ms on Windows; Wine offers no way
    // to turn it off). A read of whole packets that makes us write nothing
    // is therefore answered with an empty QoS 0 publication here, which
    // carries the acknowledgement at once and asks for no reply: a topic the
    // client may write and no one reads. Unset: no answers.
    std::optional<std::string> answerTopic;
};

class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void connected(bool /*sessionPresent*/) {}
    // The broker held no session for us although it had one before: the
    // messages it queued for us are gone; the subscriptions are made again.
    virtual void sessionLost() {}
    virtual void message(const Publish&) {}
    virtual void published(std::uint16_t /*packetId*/) {}
    // Every filter of the request granted. A refused one is never reported
    // here: the first time a request is answered, a refusal stops the session
    // (Failure::subscriptionRefused, naming the filter), since the same
    // SUBSCRIBE gets it again; a request granted before and refused when
    // made again on a later link loses that link and is tried on the next,
    // since a client that stayed would be connected and deaf.
    virtual void subscribed(std::uint16_t /*packetId*/, const std::vector<std::uint8_t>& /*returnCodes*/) {}
    // A link ended, or an attempt to open one failed; the session tries again.
    virtual void connectionLost(const Problem&) {}
    // The session gave up: no further attempt is made.
    virtual void stopped(const Problem&) {}
};

// What the session needs of the link below it.
class Link {
public:
    virtual ~Link() = default;
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
    virtual void close() = 0;
};

class Session {
public:
    enum class State { waiting, linking, awaitingConnack, connected, stopped };

    Session(SessionOptions options, SessionEvents& events, Link& link, std::function<TimePoint()> clock);

    // --- driven by the link's owner
    // Whether a link should be opened now.
    bool linkDue() const;
    void linkOpening();
    void linkUp();
    void linkFailed(const std::string& why) { linkFailed(Failure::connectFailed, why); }
    // Why, where the link's owner tells the cause apart.
    void linkFailed(Failure failure, const std::string& why);
    // The link cannot be opened and never will be as configured (the
    // broker's certificate refused): the session stops.
    void linkRefused(const std::string& why);
    void received(std::span<const std::uint8_t> bytes);
    void linkDown(Failure failure, const std::string& why);
    // Deadlines: keep-alive, PINGRESP, CONNACK.
    void tick();
    // Before the link waits: the answer to a read that made us write
    // nothing (SessionOptions::answerTopic), unless something went since.
    void answerSilentRead();
    // When tick() or linkDue() next has something to do.
    TimePoint nextDeadline() const;

    // --- used by the application
    // A QoS 1 message is kept until its PUBACK, sent now or on the next link;
    // its packet id, or nothing when every id is in use. A QoS 0 message
    // goes only on a link that is up; 0, or nothing when there is none.
    std::optional<std::uint16_t> publish(std::string topic, Bytes payload, std::uint8_t qos, bool retain = false);
    // Subscriptions are kept and made again when the broker lost them.
    // QoS 2 is refused (EncodeError) for publishing and subscribing alike.
    std::optional<std::uint16_t> subscribe(std::vector<TopicFilter> filters);
    // A clean end: DISCONNECT (so the broker drops the will), then stop.
    void disconnect();

    State state() const { return state_; }
    const SessionOptions& options() const { return options_; }
    bool isConnected() const { return state_ == State::connected; }
    // QoS 1 messages published and not yet acknowledged.
    std::size_t unacknowledged() const { return outbox_.size(); }

private:
    struct Outgoing {
        Publish publish;
        bool everSent = false;
    };
    struct SubscriptionRequest {
        std::vector<TopicFilter> filters;
        std::uint16_t pendingId = 0;  // 0: acknowledged
        bool grantedBefore = false;
    };

    void handle(const Packet& packet);
    void onConnack(const Connack& connack);
    void onPublish(const Publish& publish);
    void onPuback(const Puback& puback);
    void onSuback(const Suback& suback);
    void resumeOutgoing();
    void fillWindow();
    void sendSubscribe(SubscriptionRequest& request);
    void write(const Bytes& packet);
    void loseLink(Failure failure, std::string detail, std::uint8_t connackCode = 0);
    void stop(Problem problem);
    void scheduleAttempt();
    std::chrono::milliseconds retryIn() const;
    bool linkOpen() const;
    TimePoint quietSince() const;

    SessionOptions options_;
    SessionEvents& events_;
    Link& link_;
    std::function<TimePoint()> clock_;
    Backoff backoff_;
    FrameReader frames_;
    PacketIdPool ids_;

    State state_ = State::waiting;
    TimePoint nextAttempt_;
    TimePoint connackDeadline_;
    TimePoint lastSent_;
    TimePoint lastReceived_;
    std::uint64_t writes_ = 0;
    bool answerOwed_ = false;
    std::optional<TimePoint> pingDeadline_;
    TimePoint connectedAt_;
    bool hadSession_ = false;
    unsigned knockOffs_ = 0;
    bool refusalStands_ = false;  // a renewed subscription refused, not granted since

    std::deque<Outgoing> outbox_;
    std::size_t sentOnThisLink_ = 0;  // the first ones of the outbox
    std::vector<SubscriptionRequest> subscriptions_;
};

}  // namespace mqtt
