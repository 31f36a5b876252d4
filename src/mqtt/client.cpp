#include "mqtt/client.h"

#include <algorithm>
#include <stdexcept>

namespace mqtt {

namespace {

constexpr std::chrono::milliseconds unwakeableRound{50};

}  // namespace

Client::Client(Endpoint endpoint, SessionOptions options, SessionEvents& events)
    : Client(std::vector<Endpoint>{std::move(endpoint)}, std::move(options), events) {}

Client::Client(std::vector<Endpoint> endpoints, SessionOptions options, SessionEvents& events)
    : endpoints_(std::move(endpoints)), session_(std::move(options), events, *this, [] { return Clock::now(); }) {
    if (endpoints_.empty()) throw std::invalid_argument("an MQTT client needs an endpoint");
}

Client::~Client() = default;

// What the session writes is gathered and goes out in one write before the
// client waits and at the end of its round: publications handed over
// together and the acknowledgements of what one read brought take one call
// to the system each.
void Client::send(std::span<const std::uint8_t> bytes) {
    if (!stream_ || writeFailure_) return;
    unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
}

// A failed write is reported once the session's current step is over, so
// the session is not torn down in the middle of its own call.
void Client::flush() {
    if (stream_ && !writeFailure_ && !unsent_.empty()) {
        std::string error;
        if (!stream_->writeAll(unsent_, error)) writeFailure_ = error;
    }
    unsent_.clear();
}

void Client::close() {
    flush();
    stream_.reset();
    writeFailure_.reset();
}

void Client::openLink() {
    if (attempted_) inUse_ = (inUse_ + 1) % endpoints_.size();
    attempted_ = true;
    const Endpoint& endpoint = endpoints_[inUse_];
    session_.linkOpening();
    std::string error;
    Socket socket = Socket::connect(endpoint.host, endpoint.port, endpoint.connectTimeout, error);
    if (!socket.valid()) return session_.linkFailed(error);
    if (!endpoint.tls) {
        stream_ = std::make_unique<Socket>(std::move(socket));
        return session_.linkUp();
    }
    bool refused = false;
    stream_ = startTls(std::move(socket), endpoint.host, *endpoint.tls, endpoint.connectTimeout, error, refused);
    if (!stream_) return refused ? session_.linkRefused(error) : session_.linkFailed(error);
    session_.linkUp();
}

void Client::reportWriteFailure() {
    flush();
    if (!writeFailure_) return;
    const std::string why = *writeFailure_;
    writeFailure_.reset();
    session_.linkDown(Failure::linkError, why);
}

void Client::poll(std::chrono::milliseconds longest) {
    if (session_.linkDue()) openLink();
    reportWriteFailure();
    // Without a wake handle, work handed over waits for the round's end.
    if (!wakeup_.valid()) longest = std::min(longest, unwakeableRound);
    const TimePoint now = Clock::now();
    const TimePoint deadline = std::min(session_.nextDeadline(), now + longest);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration::zero()));
    if (!stream_) {
        wakeup_.wait(wait);
    } else {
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
    reportWriteFailure();
    session_.tick();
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
