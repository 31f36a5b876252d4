// An MQTT 3.1.1 client on one thread: a Session over a Socket, driven by
// poll(). The caller's thread does everything, events included; a program
// that does other work runs poll() in a loop of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/session.h"
#include "mqtt/socket.h"
#include "mqtt/tls.h"

namespace mqtt {

struct Endpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::chrono::milliseconds connectTimeout{5'000};  // the TLS handshake included
    std::optional<TlsOptions> tls;
};

class Client : private Link {
public:
    Client(Endpoint endpoint, SessionOptions options, SessionEvents& events);
    // The nodes of one cluster, which all hold the session: the first link
    // goes to the first, and each attempt after it to the next, round the
    // list, so a node that is gone is passed over at the next attempt.
    Client(std::vector<Endpoint> endpoints, SessionOptions options, SessionEvents& events);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One round: opens the link when it is due, waits at most `longest` for
    // bytes, the session's next deadline or a wake(), and hands the session
    // what came. Bytes the broker has not taken yet go first: the round
    // waits for room for them (at most `longest`, ended by a wake too), and
    // a broker that takes none of them for the session's pingTimeout is a
    // lost link (Failure::writeTimeout).
    void poll(std::chrono::milliseconds longest);
    // Ends the round that waits now (for bytes or for room to write), or the
    // next one, at once; the one call that may come from another thread (one
    // that handed the client's thread something to do).
    void wake() { wakeup_.wake(); }
    // Polls until `done` holds or `limit` has passed; whether it held.
    bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    std::optional<std::uint16_t> publish(std::string topic, Bytes payload, std::uint8_t qos, bool retain = false) {
        return session_.publish(std::move(topic), std::move(payload), qos, retain);
    }
    std::optional<std::uint16_t> subscribe(std::vector<TopicFilter> filters) { return session_.subscribe(std::move(filters)); }
    // A clean end: the broker drops the will. The DISCONNECT and what is
    // still unsent get a moment (cleanEndWait) to reach a broker that reads.
    void disconnect();

    const Session& session() const { return session_; }
    // Which of the endpoints the current link (or the last attempt) is to.
    std::size_t endpointInUse() const { return inUse_; }

private:
    // How a flush ended: everything written, bytes left for a later round
    // (a wake or the wait's end came first), or the link failed.
    enum class Flushed { all, pending, failed };

    void send(std::span<const std::uint8_t> bytes) override;
    void close() override;
    Flushed flush(TimePoint waitUntil, Wakeup* wakeup);
    void receive(TimePoint roundEnd);
    void openLink();
    void linkFailed(ConnectError cause, const std::string& error);
    void reportWriteFailure();

    std::vector<Endpoint> endpoints_;
    std::size_t inUse_ = 0;
    bool attempted_ = false;
    Wakeup wakeup_;
    Session session_;
    std::unique_ptr<ByteStream> stream_;
    std::optional<Problem> writeFailure_;
    bool closingCleanly_ = false;
    Bytes unsent_;
    TimePoint lastWriteProgress_;  // when the broker last took bytes, or unsent_ began to fill
    Bytes incoming_;
};

}  // namespace mqtt
