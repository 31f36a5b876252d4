#include "mqtt/session.h"

#include <algorithm>
#include <new>
#include <random>
#include <type_traits>
#include <utility>

namespace mqtt {

const char* describe(Failure failure) {
    switch (failure) {
    case Failure::none: return "no failure";
    case Failure::connectFailed: return "could not connect to the broker";
    case Failure::hostNotFound: return "host not found";
    case Failure::connectionRefused: return "connection refused";
    case Failure::connectTimeout: return "timed out";
    case Failure::tlsFailed: return "TLS handshake failed";
    case Failure::closedBeforeConnack: return "the broker closed the connection before CONNACK";
    case Failure::refused: return "the broker refused the connection";
    case Failure::connackTimeout: return "the broker did not answer CONNECT in time";
    case Failure::pingTimeout: return "the broker did not answer PINGREQ in time";
    case Failure::writeTimeout: return "the broker took nothing that was sent to it in time";
    case Failure::protocolError: return "the broker broke the protocol";
    case Failure::packetTooLarge: return "the broker sent a packet past the size limit";
    case Failure::closedByBroker: return "the broker closed the connection";
    case Failure::linkError: return "the connection to the broker failed";
    case Failure::clientIdInUse: return "another client keeps taking over this client id";
    case Failure::tlsRefused: return "no TLS connection to the broker";
    case Failure::subscriptionRefused: return "the broker refused a subscription";
    }
    return "unknown failure";
}

std::string Problem::text() const {
    std::string text = describe(failure);
    if (failure == Failure::refused)
        text += ": CONNACK " + std::to_string(connackCode) + " (" + describe(static_cast<ConnectReturn>(connackCode)) + ")";
    if (!detail.empty()) text += ": " + detail;
    return text;
}

namespace {

std::uint64_t seedOf(const SessionOptions& options) {
    return options.jitterSeed != 0 ? options.jitterSeed : std::random_device{}();
}

// The filters a SUBACK refused, quoted, for the problem's detail.
std::string refusedFilters(const std::vector<TopicFilter>& filters, const std::vector<std::uint8_t>& returnCodes) {
    std::string refused;
    for (std::size_t i = 0; i < returnCodes.size(); ++i)
        if (returnCodes[i] == subscriptionRefused)
            refused += (refused.empty() ? "\"" : ", \"") + filters[i].filter + "\"";
    return refused;
}

// Refusals that the same CONNECT will get again: trying again only knocks.
bool permanent(std::uint8_t connackCode) {
    return connackCode != static_cast<std::uint8_t>(ConnectReturn::serverUnavailable);
}

}  // namespace

Session::Session(SessionOptions options, SessionEvents& events, Link& link, std::function<TimePoint()> clock)
    : options_(std::move(options)),
      events_(events),
      link_(link),
      clock_(std::move(clock)),
      backoff_(options_.backoff, seedOf(options_)),
      frames_(options_.maxIncomingPacket),
      nextAttempt_(clock_()) {
    options_.maxInflight = std::max<std::size_t>(options_.maxInflight, 1);
}

bool Session::linkOpen() const {
    return state_ == State::linking || state_ == State::awaitingConnack || state_ == State::connected;
}

bool Session::linkDue() const { return state_ == State::waiting && clock_() >= nextAttempt_; }

void Session::linkOpening() {
    if (state_ == State::waiting) state_ = State::linking;
}

void Session::linkUp() {
    if (state_ != State::linking) return;
    // The broker is there and closed our links as soon as it took them:
    // another client has the id, and it keeps it.
    if (options_.knockOffLimit > 0 && knockOffs_ >= options_.knockOffLimit) {
        stop({Failure::clientIdInUse,
              "the broker closed the connection " + std::to_string(knockOffs_) +
                  " times in a row right after accepting it; is another client using client id \"" +
                  options_.clientId + "\"?",
              0});
        return;
    }
    state_ = State::awaitingConnack;
    frames_.clear();
    sentOnThisLink_ = 0;
    pingDeadline_.reset();
    lastReceived_ = clock_();
    connackDeadline_ = clock_() + options_.connackTimeout;
    Connect connect;
    connect.clientId = options_.clientId;
    connect.cleanSession = options_.cleanSession;
    connect.keepAliveSeconds = static_cast<std::uint16_t>(std::min<std::int64_t>(options_.keepAlive.count(), 65535));
    connect.userName = options_.userName;
    connect.password = options_.password;
    connect.will = options_.will;
    write(serialize(connect));
}

void Session::linkFailed(Failure failure, const std::string& why) {
    if (state_ != State::linking) return;
    // Nothing listens: the closes before were the broker going.
    knockOffs_ = 0;
    state_ = State::waiting;
    scheduleAttempt();
    events_.connectionLost({failure, why, 0, retryIn()});
}

void Session::linkRefused(const std::string& why) {
    if (state_ != State::linking) return;
    stop({Failure::tlsRefused, why, 0});
}

void Session::linkDown(Failure failure, const std::string& why) {
    if (!linkOpen()) return;
    if (failure == Failure::closedByBroker && state_ == State::connected) {
        if (clock_() - connectedAt_ >= options_.stableAfter) knockOffs_ = 0;
        // A broker that closes the link while a publication awaits its PUBACK
        // closes it over that publication (a cluster that cannot store it in
        // time does), which says nothing of another client with our id.
        // Judged when the next link opens: a broker that died closed it too.
        if (outbox_.empty()) ++knockOffs_;
    }
    // A broker that takes the connection and drops it at CONNECT is often
    // one that speaks TLS on that port, or one that refuses plain links.
    if (state_ == State::awaitingConnack && (failure == Failure::closedByBroker || failure == Failure::linkError))
        failure = Failure::closedBeforeConnack;
    loseLink(failure, why);
}

void Session::received(std::span<const std::uint8_t> bytes) {
    if (state_ != State::awaitingConnack && state_ != State::connected) return;
    lastReceived_ = clock_();
    // A packet this process has no room for costs the link, not the process.
    try {
        frames_.append(bytes);
        Bytes frame;
        std::string error;
        const std::uint64_t writesBefore = writes_;
        bool handledAny = false;
        // Each packet may end the link (and so this loop) through its handling.
        while (state_ == State::awaitingConnack || state_ == State::connected) {
            const auto status = frames_.next(frame, error);
            if (status == FrameReader::Status::needMore) {
                if (handledAny && writes_ == writesBefore) answerOwed_ = true;
                return;
            }
            if (status == FrameReader::Status::tooLarge) return loseLink(Failure::packetTooLarge, error);
            if (status == FrameReader::Status::malformed) return loseLink(Failure::protocolError, error);
            Decoded decoded = deserialize(frame);
            if (!decoded.packet) return loseLink(Failure::protocolError, decoded.error);
            handle(*decoded.packet);
            handledAny = true;
        }
    } catch (const std::bad_alloc&) {
        loseLink(Failure::packetTooLarge, "no memory for a packet from the broker");
    }
}

// Whatever we write first carries the acknowledgement as well, so the
// answer waits for the round's end and goes only if nothing else did.
void Session::answerSilentRead() {
    if (!answerOwed_ || state_ != State::connected || !options_.answerTopic) return;
    write(serialize(Publish{*options_.answerTopic, {}, 0, false, false, 0}));
}

void Session::handle(const Packet& packet) {
    if (state_ == State::awaitingConnack) {
        if (const auto* connack = std::get_if<Connack>(&packet)) return onConnack(*connack);
        return loseLink(Failure::protocolError, "the first packet from the broker is not CONNACK");
    }
    std::visit(
        [this](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Publish>) onPublish(p);
            else if constexpr (std::is_same_v<P, Puback>) onPuback(p);
            else if constexpr (std::is_same_v<P, Suback>) onSuback(p);
            else if constexpr (std::is_same_v<P, Pingresp>) pingDeadline_.reset();
            else loseLink(Failure::protocolError, "the broker sent a packet a client never receives");
        },
        packet);
}

void Session::onConnack(const Connack& connack) {
    if (connack.returnCode != 0) {
        Problem problem{Failure::refused, {}, connack.returnCode};
        if (permanent(connack.returnCode)) return stop(std::move(problem));
        return loseLink(Failure::refused, {}, connack.returnCode);
    }
    state_ = State::connected;
    connectedAt_ = clock_();
    if (!refusalStands_) backoff_.reset();
    const bool lost = hadSession_ && !options_.cleanSession && !connack.sessionPresent;
    hadSession_ = true;
    resumeOutgoing();
    // Pending subscriptions go again; all of them when the broker has
    // nothing of ours.
    for (SubscriptionRequest& request : subscriptions_)
        if (request.pendingId != 0 || !connack.sessionPresent) sendSubscribe(request);
    if (lost) events_.sessionLost();
    if (state_ == State::connected) events_.connected(connack.sessionPresent);
}

// Every unacknowledged message goes again with its own id, in the order it
// was published; one that went out before carries the duplicate flag.
void Session::resumeOutgoing() {
    sentOnThisLink_ = 0;
    fillWindow();
}

void Session::fillWindow() {
    while (state_ == State::connected && sentOnThisLink_ < outbox_.size() && sentOnThisLink_ < options_.maxInflight) {
        Outgoing& next = outbox_[sentOnThisLink_++];
        next.publish.duplicate = next.everSent;
        next.everSent = true;
        write(serialize(next.publish));
    }
}

void Session::onPublish(const Publish& publish) {
    if (publish.qos > 1) return loseLink(Failure::protocolError, "PUBLISH at QoS 2, which was never subscribed to");
    events_.message(publish);
    if (publish.qos == 1 && state_ == State::connected) write(serialize(Puback{publish.packetId}));
}

void Session::onPuback(const Puback& puback) {
    const auto sent = outbox_.begin() + static_cast<std::ptrdiff_t>(sentOnThisLink_);
    const auto acked = std::find_if(outbox_.begin(), sent, [&](const Outgoing& o) { return o.publish.packetId == puback.packetId; });
    // A PUBACK for nothing on the wire (a repeated one) changes nothing.
    if (acked == sent) return;
    outbox_.erase(acked);
    --sentOnThisLink_;
    ids_.release(puback.packetId);
    events_.published(puback.packetId);
    fillWindow();
}

void Session::onSuback(const Suback& suback) {
    const auto request = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                                      [&](const SubscriptionRequest& r) { return r.pendingId == suback.packetId; });
    if (request == subscriptions_.end()) return;
    if (suback.returnCodes.size() != request->filters.size())
        return loseLink(Failure::protocolError, "SUBACK with " + std::to_string(suback.returnCodes.size()) +
                                                    " return codes for " + std::to_string(request->filters.size()) +
                                                    " topic filters");
    if (auto refused = refusedFilters(request->filters, suback.returnCodes); !refused.empty()) {
        if (!request->grantedBefore) return stop({Failure::subscriptionRefused, std::move(refused), 0});
        // Still pending, so asked again on the next link, as far off as
        // after a failed attempt: every CONNACK is taken meanwhile.
        refusalStands_ = true;
        return loseLink(Failure::subscriptionRefused, std::move(refused));
    }
    if (std::exchange(refusalStands_, false)) backoff_.reset();
    request->pendingId = 0;
    ids_.release(suback.packetId);
    request->grantedBefore = true;
    events_.subscribed(suback.packetId, suback.returnCodes);
}

void Session::sendSubscribe(SubscriptionRequest& request) {
    if (request.pendingId == 0) {
        const auto id = ids_.acquire();
        if (!id) return;
        request.pendingId = *id;
    }
    write(serialize(Subscribe{request.pendingId, request.filters}));
}

std::optional<std::uint16_t> Session::publish(std::string topic, Bytes payload, std::uint8_t qos, bool retain) {
    Publish publish{std::move(topic), std::move(payload), qos, retain, false, 0};
    if (qos == 0) {
        if (state_ != State::connected) return std::nullopt;
        write(serialize(publish));
        return 0;
    }
    if (qos != 1) throw EncodeError("this client publishes at QoS 0 or 1");
    // Refused here, not when it would go out on some later link.
    serialize(publish);
    const auto id = ids_.acquire();
    if (!id) return std::nullopt;
    publish.packetId = *id;
    outbox_.push_back({std::move(publish), false});
    fillWindow();
    return id;
}

std::optional<std::uint16_t> Session::subscribe(std::vector<TopicFilter> filters) {
    for (const TopicFilter& filter : filters)
        if (filter.qos > 1) throw EncodeError("this client subscribes at QoS 0 or 1");
    serialize(Subscribe{1, filters});  // refused now rather than on a later link
    const auto id = ids_.acquire();
    if (!id) return std::nullopt;
    subscriptions_.push_back({std::move(filters), *id});
    if (state_ == State::connected) write(serialize(Subscribe{*id, subscriptions_.back().filters}));
    return id;
}

void Session::disconnect() {
    if (state_ == State::stopped) return;
    if (state_ == State::connected) write(serialize(Disconnect{}));
    if (linkOpen()) link_.close();
    state_ = State::stopped;
}

void Session::tick() {
    const TimePoint now = clock_();
    if (state_ == State::awaitingConnack && now >= connackDeadline_) return loseLink(Failure::connackTimeout, {});
    if (state_ != State::connected || options_.keepAlive.count() == 0) return;
    if (pingDeadline_) {
        if (now >= *pingDeadline_) loseLink(Failure::pingTimeout, {});
        return;
    }
    if (now - quietSince() >= options_.keepAlive) {
        write(serialize(Pingreq{}));
        pingDeadline_ = now + options_.pingTimeout;
    }
}

TimePoint Session::nextDeadline() const {
    switch (state_) {
    case State::waiting: return nextAttempt_;
    case State::awaitingConnack: return connackDeadline_;
    case State::connected:
        if (options_.keepAlive.count() == 0) break;
        return pingDeadline_ ? *pingDeadline_ : quietSince() + options_.keepAlive;
    default: break;
    }
    return TimePoint::max();
}

// Traffic from the broker does not tell it that we are alive, so what we
// send counts; and our traffic does not tell us that the broker is: a
// frozen broker takes publications into its socket and acknowledges none,
// so a keep-alive of silence from it asks too. PINGREQ is always allowed.
TimePoint Session::quietSince() const { return std::min(lastSent_, lastReceived_); }

void Session::write(const Bytes& packet) {
    lastSent_ = clock_();
    ++writes_;
    answerOwed_ = false;
    link_.send(packet);
}

void Session::loseLink(Failure failure, std::string detail, std::uint8_t connackCode) {
    if (!linkOpen()) return;
    link_.close();
    state_ = State::waiting;
    sentOnThisLink_ = 0;
    pingDeadline_.reset();
    frames_.clear();
    scheduleAttempt();
    events_.connectionLost({failure, std::move(detail), connackCode, retryIn()});
}

void Session::stop(Problem problem) {
    if (linkOpen()) link_.close();
    state_ = State::stopped;
    events_.stopped(problem);
}

void Session::scheduleAttempt() { nextAttempt_ = clock_() + backoff_.next(); }

std::chrono::milliseconds Session::retryIn() const {
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(nextAttempt_ - clock_(), Clock::duration::zero()));
}

}  // namespace mqtt
