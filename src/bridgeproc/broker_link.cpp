#include "bridgeproc/broker_link.h"

#include <iterator>
#include <utility>

namespace kvos::bridgeproc {

namespace {

// The longest round of the client's thread: the session's deadlines and
// wakes end it sooner.
constexpr std::chrono::hours longestRound{1};
// Room for a far desk's window of texts of the default max_text; what a
// 32-bit bridge can hold beside its streams and decoded texts.
constexpr std::size_t backlogBound = 64u * 1024 * 1024;
constexpr std::size_t alwaysPasses = 64u * 1024;
// What publications joined may weigh, well inside what the far desk's link
// always passes, and how many go together at most.
constexpr std::size_t joinedBound = 48u * 1024;
constexpr std::size_t joinedMost = 256;

mqtt::Bytes bytesOf(const std::string& text) { return mqtt::Bytes(text.begin(), text.end()); }
std::string textOf(const mqtt::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

BrokerLink::BrokerLink(std::vector<mqtt::Endpoint> endpoints, mqtt::SessionOptions options, HWND owner,
                       BrokerEvents& events, Join join)
    : owner_(owner), events_(events), join_(std::move(join)), client_(std::move(endpoints), std::move(options), *this) {}

BrokerLink::~BrokerLink() {
    stopping_ = true;
    client_.wake();
    if (thread_.joinable()) thread_.join();
}

void BrokerLink::start(std::vector<mqtt::TopicFilter> subscriptions) {
    subscriptions_ = std::move(subscriptions);
    client_.subscribe(subscriptions_);
    thread_ = std::thread([this] { run(); });
}

void BrokerLink::publish(std::string topic, std::string payload, bool retain, std::uint8_t qos, std::string joinsOn) {
    if (!join_ || retain) joinsOn.clear();
    {
        std::lock_guard lock(mutex_);
        outgoing_.push_back({std::move(topic), std::move(payload), retain, qos, std::move(joinsOn)});
    }
    client_.wake();
}

void BrokerLink::subscribe(std::vector<mqtt::TopicFilter> filters) {
    {
        std::lock_guard lock(mutex_);
        subscribing_.push_back(std::move(filters));
    }
    client_.wake();
}

void BrokerLink::disconnect() {
    disconnecting_ = true;
    client_.wake();
    if (thread_.joinable()) thread_.join();
}

void BrokerLink::run() {
    while (!stopping_) {
        takeSubscriptions();
        takePublications();
        if (disconnecting_) {
            // What was handed over before the end reaches the broker first.
            client_.pollUntil([this] { return client_.session().unacknowledged() == 0; }, std::chrono::seconds(2));
            client_.disconnect();
            break;
        }
        client_.poll(longestRound);
    }
}

// A publication the session cannot number yet (every packet id in use)
// stays first in line for the next round; one at QoS 0 goes now or never.
// The queue is let go while the client writes: a write may wait for the
// broker to read (up to the PINGRESP deadline without progress), and the
// window thread goes on answering and queueing meanwhile.
void BrokerLink::takePublications() {
    std::deque<Outgoing> taking;
    {
        std::lock_guard lock(mutex_);
        taking.swap(outgoing_);
        taking_ = !taking.empty();
    }
    while (!taking.empty()) {
        const std::size_t count = joinedAtFront(taking);
        if (!publishFront(taking, count)) break;
        taking.erase(taking.begin(), taking.begin() + static_cast<std::ptrdiff_t>(count));
    }
    std::lock_guard lock(mutex_);
    taking_ = false;
    if (taking.empty()) return;
    for (Outgoing& later : outgoing_) taking.push_back(std::move(later));
    outgoing_.swap(taking);
}

// Publications handed over faster than the client takes them are joined:
// one PUBLISH, one PUBACK and one read at the far desk for all of them. A
// publication that only rides on the topic (an acknowledgement beside the
// texts of the stream the other way) does not make one of its own: alone,
// it goes as it is.
std::size_t BrokerLink::joinedAtFront(const std::deque<Outgoing>& taking) const {
    const std::string& on = taking.front().joinsOn;
    if (on.empty()) return 1;
    std::size_t count = 0, bytes = 0;
    bool ownTopic = false;
    for (; count < taking.size() && count < joinedMost; ++count) {
        const Outgoing& next = taking[count];
        if (next.joinsOn != on || (count > 0 && bytes + next.payload.size() > joinedBound)) break;
        bytes += next.payload.size();
        ownTopic = ownTopic || next.topic == on;
    }
    return ownTopic ? count : 1;
}

// A QoS 0 publication the client cannot take now is dropped.
bool BrokerLink::publishFront(const std::deque<Outgoing>& taking, std::size_t count) {
    const Outgoing& first = taking.front();
    if (count == 1)
        return client_.publish(first.topic, bytesOf(first.payload), first.qos, first.retain).has_value() ||
               first.qos == 0;
    std::vector<std::string> payloads;
    payloads.reserve(count);
    for (std::size_t at = 0; at < count; ++at) payloads.push_back(taking[at].payload);
    return client_.publish(first.joinsOn, bytesOf(join_(payloads)), 1, false).has_value();
}

// A request the session cannot number yet (every packet id in use) waits
// for the next round.
void BrokerLink::takeSubscriptions() {
    std::vector<std::vector<mqtt::TopicFilter>> taking;
    {
        std::lock_guard lock(mutex_);
        taking.swap(subscribing_);
    }
    std::size_t taken = 0;
    while (taken < taking.size() && client_.subscribe(taking[taken])) ++taken;
    if (taken == taking.size()) return;
    std::lock_guard lock(mutex_);
    subscribing_.insert(subscribing_.begin(), std::make_move_iterator(taking.begin() + static_cast<std::ptrdiff_t>(taken)),
                        std::make_move_iterator(taking.end()));
}

bool BrokerLink::keepingUp() {
    std::lock_guard lock(mutex_);
    return outgoing_.empty() && !taking_;
}

void BrokerLink::handOver(std::function<void()> call) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        handedOver_.push_back(std::move(call));
        post = !wakePosted_;
        wakePosted_ = true;
    }
    if (post) PostMessageW(owner_, handOverMessage, 0, 0);
}

// Each call goes as it is done, and what it carries with it.
void BrokerLink::runHandedOver() {
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(handedOver_);
        wakePosted_ = false;
    }
    while (!calls.empty()) {
        const std::function<void()> call = std::move(calls.front());
        calls.pop_front();
        call();
    }
}

void BrokerLink::connected(bool sessionPresent) {
    handOver([this, sessionPresent, endpoint = client_.endpointInUse()] {
        linkedEndpoint_ = endpoint;
        events_.linkUp(sessionPresent);
    });
}

void BrokerLink::message(const mqtt::Publish& publish) {
    const std::size_t size = publish.payload.size();
    if (!makeRoomFor(size)) return drop(size);
    try {
        // Let go first: the count must not outlive a call that throws.
        handOver([this, topic = publish.topic, payload = textOf(publish.payload)] {
            letGo(payload.size());
            events_.arrived(topic, payload);
        });
    } catch (const std::bad_alloc&) {
        letGo(size);
        drop(size);
    }
}

// The first long one is taken whatever it weighs, or it could never pass.
bool BrokerLink::makeRoomFor(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > alwaysPasses && waitingBytes_ > 0 && waitingBytes_ + bytes > backlogBound) return false;
    waitingBytes_ += bytes;
    return true;
}

void BrokerLink::letGo(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    waitingBytes_ -= bytes;
}

void BrokerLink::drop(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        ++dropped_;
        droppedBytes_ += bytes;
        if (std::exchange(dropReportHandedOver_, true)) return;
    }
    handOver([this] { reportDropped(); });
}

void BrokerLink::reportDropped() {
    std::size_t publications = 0;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        publications = std::exchange(dropped_, 0);
        bytes = std::exchange(droppedBytes_, 0);
        dropReportHandedOver_ = false;
    }
    events_.droppedWhileBehind(publications, bytes);
}

void BrokerLink::subscribed(std::uint16_t, const std::vector<std::uint8_t>&) {
    handOver([this] { events_.subscribed(); });
}

void BrokerLink::connectionLost(const mqtt::Problem& problem) {
    handOver([this, why = problem.text(), endpoint = client_.endpointInUse(), retryIn = problem.retryIn] {
        events_.attemptFailed(why, endpoint, retryIn);
        events_.linkDown(why);
    });
}

void BrokerLink::stopped(const mqtt::Problem& problem) {
    handOver([this, why = problem.text()] { events_.stopped(why); });
}

}  // namespace kvos::bridgeproc
