#include "mqtt/client.h"

#include <algorithm>
#include <stdexcept>

namespace mqtt {

namespace {

constexpr std::chrono::milliseconds unwakeableRound{50};
// How long a clean end waits for a broker to take the DISCONNECT: long
// enough for one that reads, short enough for a stop while it is frozen.
constexpr std::chrono::milliseconds cleanEndWait{1'000};

// The TLS layer's reason without its "TLS: ", which the failure says.
std::string tlsReason(std::string error) {
    if (error.starts_with("TLS: ")) error.erase(0, 5);
    return error;
}

}  // namespace

Client::Client(Endpoint endpoint, SessionOptions options, SessionEvents& events)
    : Client(std::vector<Endpoint>{std::move(endpoint)}, std::move(options), events) {}

Client::Client(std::vector<Endpoint> endpoints, SessionOptions options, SessionEvents& events)
    : endpoints_(std::move(endpoints)), session_(std::move(options), events, *this, [] { return Clock::now(); }) {
    if (endpoints_.empty()) throw std::invalid_argument("an MQTT client needs an endpoint");
}

Client::~Client() = default;

// What the session writes is gathered and goes out before the client waits
// and at the end of its round: publications handed over together and the
// acknowledgements of what one read brought take one call to the system
// each.
void Client::send(std::span<const std::uint8_t> bytes) {
    if (!stream_ || writeFailure_) return;
    if (unsent_.empty()) lastWriteProgress_ = Clock::now();
    unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
}

// Writes until everything is out, the broker has taken nothing for the
// write bound (failed), or `waitUntil` or a wake comes first (pending: the
// rest goes at a later round, so the stream stays whole). A failed write is
// reported once the session's current step is over, so the session is not
// torn down in the middle of its own call.
Client::Flushed Client::flush(TimePoint waitUntil, Wakeup* wakeup) {
    if (!stream_ || writeFailure_) {
        unsent_.clear();
        return writeFailure_ ? Flushed::failed : Flushed::all;
    }
    const auto bound = session_.options().pingTimeout;
    std::size_t done = 0;
    Flushed result = Flushed::all;
    while (done < unsent_.size()) {
        const TimePoint now = Clock::now();
        const TimePoint stalled = lastWriteProgress_ + bound;
        if (now >= stalled) {
            writeFailure_ = Problem{Failure::writeTimeout, "no byte taken for " + std::to_string(bound.count()) + " ms", 0};
            result = Flushed::failed;
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(std::min(waitUntil, stalled) - now, Clock::duration::zero()));
        std::size_t taken = 0;
        std::string error;
        const auto status = stream_->write(std::span(unsent_).subspan(done), taken, wait, error, wakeup);
        done += taken;
        if (status == ByteStream::WriteStatus::progress) {
            // A broker that takes a trickle still lets the round end, so the
            // PINGRESP deadline runs beside the write.
            lastWriteProgress_ = Clock::now();
            if (lastWriteProgress_ < waitUntil) continue;
            if (done < unsent_.size()) result = Flushed::pending;
            break;
        }
        if (status == ByteStream::WriteStatus::error) {
            writeFailure_ = Problem{Failure::linkError, error, 0};
            result = Flushed::failed;
            break;
        }
        if (status == ByteStream::WriteStatus::woken || Clock::now() >= waitUntil) {
            result = Flushed::pending;
            break;
        }
    }
    if (result == Flushed::failed) unsent_.clear();
    else unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(done));
    return result;
}

// A lost link gets only what the socket takes at once: a frozen broker must
// not hold up the session's reconnection.
void Client::close() {
    flush(Clock::now() + (closingCleanly_ ? cleanEndWait : std::chrono::milliseconds::zero()), nullptr);
    stream_.reset();
    writeFailure_.reset();
    unsent_.clear();
}

void Client::disconnect() {
    closingCleanly_ = true;
    session_.disconnect();
    closingCleanly_ = false;
}

void Client::openLink() {
    if (attempted_) inUse_ = (inUse_ + 1) % endpoints_.size();
    attempted_ = true;
    const Endpoint& endpoint = endpoints_[inUse_];
    session_.linkOpening();
    std::string error;
    ConnectError cause = ConnectError::none;
    Socket socket = Socket::connect(endpoint.host, endpoint.port, endpoint.connectTimeout, error, cause);
    if (!socket.valid()) return linkFailed(cause, error);
    if (!endpoint.tls) {
        stream_ = std::make_unique<Socket>(std::move(socket));
        return session_.linkUp();
    }
    bool refused = false;
    stream_ = startTls(std::move(socket), endpoint.host, *endpoint.tls, endpoint.connectTimeout, error, refused);
    if (!stream_) return refused ? session_.linkRefused(error) : session_.linkFailed(Failure::tlsFailed, tlsReason(error));
    session_.linkUp();
}

// The cause says what the system's words would only repeat; the host name
// that did not resolve is kept, since a list of nodes names several.
void Client::linkFailed(ConnectError cause, const std::string& error) {
    switch (cause) {
    case ConnectError::hostNotFound: return session_.linkFailed(Failure::hostNotFound, endpoints_[inUse_].host);
    case ConnectError::refused: return session_.linkFailed(Failure::connectionRefused, {});
    case ConnectError::timedOut: return session_.linkFailed(Failure::connectTimeout, {});
    case ConnectError::none:
    case ConnectError::other: break;
    }
    session_.linkFailed(Failure::connectFailed, error);
}

void Client::reportWriteFailure() {
    if (!writeFailure_) return;
    const Problem problem = *writeFailure_;
    writeFailure_.reset();
    session_.linkDown(problem.failure, problem.detail);
}

void Client::receive(TimePoint roundEnd) {
    const TimePoint now = Clock::now();
    const TimePoint deadline = std::min(session_.nextDeadline(), roundEnd);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration::zero()));
    if (!stream_) return void(wakeup_.wait(wait));
    std::string error;
    incoming_.clear();
    switch (stream_->read(incoming_, wait, error, &wakeup_)) {
    case ByteStream::ReadStatus::data: session_.received(incoming_); break;
    case ByteStream::ReadStatus::closed: session_.linkDown(Failure::closedByBroker, {}); break;
    case ByteStream::ReadStatus::error: session_.linkDown(Failure::linkError, error); break;
    case ByteStream::ReadStatus::timeout:
    case ByteStream::ReadStatus::woken: break;
    }
}

void Client::poll(std::chrono::milliseconds longest) {
    if (session_.linkDue()) openLink();
    // Without a wake handle, work handed over waits for the round's end.
    if (!wakeup_.valid()) longest = std::min(longest, unwakeableRound);
    const TimePoint roundEnd = Clock::now() + longest;
    // What was handed over since the last round answers the broker as well.
    session_.answerSilentRead();
    // While bytes wait for room the round waits for that room, not for
    // bytes from the broker.
    const Flushed flushed = flush(roundEnd, &wakeup_);
    reportWriteFailure();
    if (flushed == Flushed::all) receive(roundEnd);
    reportWriteFailure();
    session_.tick();
    // What this round wrote goes now as far as there is room; the rest at
    // the next round.
    flush(Clock::now(), nullptr);
    reportWriteFailure();
}

bool Client::pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const TimePoint end = Clock::now() + limit;
    while (!done()) {
        const TimePoint now = Clock::now();
        if (now >= end) return false;
        poll(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), std::chrono::milliseconds(50)));
    }
    return true;
}

}  // namespace mqtt
