// The client over real sockets: against a Mosquitto each test starts for
// itself, cross-checked with mosquitto_sub, mosquitto_pub and paho, and
// against a broker written to misbehave.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mqtt/client.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;
using mqtt::Bytes;
using mqtt::Failure;
using mqtt_test::Broker;
using mqtt_test::Child;

// Folder of the Python helpers, set by the build through a macro. Uses add "/" themselves.
const std::string scripts = MQTT_TEST_SCRIPTS;

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Keeps each callback's argument in order of arrival; tests wait on the sizes of the lists and
// then compare contents. There is no lock, so a test that polls on another thread reads the lists
// only after that thread has finished with the client.
class Recorder : public mqtt::SessionEvents {
public:
    // False for a session the broker starts anew, true for one it resumes.
    void connected(bool sessionPresent) override { connects.push_back(sessionPresent); }
    void sessionLost() override { ++sessionsLost; }
    void message(const mqtt::Publish& publish) override { messages.push_back(publish); }
    void published(std::uint16_t id) override { acknowledged.push_back(id); }
    // One entry for each acknowledged subscribe, holding its granted codes. It also grows when the
    // client subscribes again by itself after a reconnect, which some tests wait for.
    void subscribed(std::uint16_t, const std::vector<std::uint8_t>& codes) override { grants.push_back(codes); }
    // A loss is followed by another attempt; `stopped` below means the client has given up.
    void connectionLost(const mqtt::Problem& problem) override { losses.push_back(problem); }
    void stopped(const mqtt::Problem& problem) override { stops.push_back(problem); }

    // All topics together, in order of arrival, repeated deliveries included.
    std::vector<std::string> payloads() const {
        std::vector<std::string> all;
        for (const auto& m : messages) all.push_back(text(m.payload));
        return all;
    }

    std::vector<bool> connects;
    int sessionsLost = 0;
    std::vector<mqtt::Publish> messages;
    std::vector<std::uint16_t> acknowledged;
    std::vector<std::vector<std::uint8_t>> grants;
    std::vector<mqtt::Problem> losses;
    std::vector<mqtt::Problem> stops;
};

// The client logs in as alice by default, while `login` gives the command line tools bob's
// account.
mqtt::SessionOptions optionsFor(const std::string& clientId, const char* user = mqtt_test::alice,
                                const char* password = mqtt_test::alicePassword) {
    mqtt::SessionOptions options;
    options.clientId = clientId;
    options.userName = user;
    options.password = bytes(password);
    options.keepAlive = 5s;
    // Short waits between attempts, so tests that lose their broker reconnect quickly.
    options.backoff = {50ms, 400ms, 0.5};
    return options;
}

// A client and what it reported.
struct Peer {
    Peer(std::uint16_t port, mqtt::SessionOptions options)
        : client(mqtt::Endpoint{"127.0.0.1", port, 2s, std::nullopt}, std::move(options), events) {}

    // False when the limit passes first. Tests also hand in a condition that stays false, to poll
    // for a fixed time and see that nothing happens.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) { return client.pollUntil(done, limit); }
    // Asks for nothing: polling alone brings the link up. It waits for a connect beyond those
    // already recorded, so calling it once the link stands would wait for the next one.
    bool connect() {
        const std::size_t before = events.connects.size();
        return until([&] { return events.connects.size() > before; });
    }
    // True once the broker has answered, even if it refused the filter; the answer's codes are in
    // `events.grants`.
    bool subscribe(const std::string& filter) {
        const std::size_t before = events.grants.size();
        client.subscribe({{filter, 1}});
        return until([&] { return events.grants.size() > before; });
    }
    // Counts all messages since the peer was made, not those since the call. Surplus ones pass
    // here and show up when the payloads are compared.
    bool received(std::size_t count, std::chrono::milliseconds limit = 10s) {
        return until([&] { return events.messages.size() >= count; }, limit);
    }

    // Declared before `client`, which holds on to it: it must exist when the client is built and
    // outlive it on destruction.
    Recorder events;
    mqtt::Client client;
};

// Polls every peer in turn until `done` holds.
bool pollAll(std::vector<Peer*> peers, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left.
    const auto end = mqtt::Clock::now() + limit;
    while (!done()) {
        if (mqtt::Clock::now() >= end) return false;
        // A client makes progress only while it is polled, hence the short turns: a long wait in
        // one would starve the others.
        for (Peer* peer : peers) peer->client.poll(5ms);
    }
    return true;
}

// Connection arguments shared by `mosquitto_sub` and `mosquitto_pub`, with the protocol fixed at
// MQTT 3.1.1.
std::vector<std::string> login(const Broker& broker, const char* user = mqtt_test::bob, const char* password = mqtt_test::bobPassword) {
    return {"-h", "127.0.0.1", "-p", broker.portText(), "-u", user, "-P", password, "-V", "mqttv311"};
}

// Takes `head` by value and appends to that copy, so a prefix such as `sub` can be used for
// several commands.
std::vector<std::string> command(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(MqttBroker, AWrongPasswordIsRefusedWithConnack5AndNotTriedAgain) {
    Broker broker;
    Peer peer(broker.port(), optionsFor("wrong", mqtt_test::alice, "not-her-password"));
    ASSERT_TRUE(peer.until([&] { return !peer.events.stops.empty(); })) << broker.log();
    EXPECT_EQ(peer.events.stops[0].failure, Failure::refused);
    EXPECT_EQ(peer.events.stops[0].connackCode, 5);
    EXPECT_EQ(peer.events.stops[0].text(), "the broker refused the connection: CONNACK 5 (not authorized (user name or password refused))");
    EXPECT_TRUE(peer.events.connects.empty());
    peer.until([] { return false; }, 300ms);
    // A second attempt would be refused as the first was: a second stop,
    // and a second CONNECT at the broker.
    EXPECT_EQ(peer.events.stops.size(), 1u) << "no second attempt";
    EXPECT_TRUE(peer.events.losses.empty());
    const std::string log = broker.log();
    std::size_t refusals = 0;
    const std::string refusal = "disconnected, not authorised";
    for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++refusals;
    EXPECT_EQ(refusals, 1u) << log;
}

TEST(MqttBroker, PublishesReachMosquittoSubAndPaho) {
    Broker broker;
    // mosquitto_sub makes a lasting session and leaves; the messages wait
    // for it at the broker.
    const auto sub = command({"mosquitto_sub"}, login(broker));
    // `-c` with a fixed id leaves a session behind at the broker, and `-E` exits as soon as the
    // subscription is acknowledged.
    ASSERT_EQ(mqtt_test::run(command(sub, {"-i", "watcher", "-c", "-q", "1", "-t", "kvos-test/out", "-E"})), 0);
    Child paho({scripts + "/paho_peer.py", "sub", broker.portText(), mqtt_test::bob, mqtt_test::bobPassword, "kvos-test/out", "2"});
    // Publishing before the script has subscribed would lose it the messages, as it has no earlier
    // session to hold them.
    ASSERT_EQ(paho.readLine(10s), "ready");

    Peer peer(broker.port(), optionsFor("publisher"));
    ASSERT_TRUE(peer.connect());
    peer.client.publish("kvos-test/out", bytes("at least once"), 1);
    peer.client.publish("kvos-test/out", bytes("at most once"), 0);
    // One acknowledgement for two publications: QoS 0 gets no PUBACK.
    ASSERT_TRUE(peer.until([&] { return peer.events.acknowledged.size() == 1; }));

    // The script prints the QoS before the payload, so these lines also show that each message
    // kept its QoS.
    EXPECT_EQ(paho.readLine(10s), "1 at least once");
    EXPECT_EQ(paho.readLine(10s), "0 at most once");
    EXPECT_EQ(paho.wait(10s), 0);
    // The same id with `-c` picks the session up again. `-C 1` exits after one message, `-W 10`
    // gives up after ten seconds.
    Child queued(command(sub, {"-i", "watcher", "-c", "-q", "1", "-t", "kvos-test/out", "-C", "1", "-W", "10"}));
    EXPECT_EQ(queued.readLine(10s), "at least once") << "the QoS 1 message waited for the durable session";
    EXPECT_EQ(queued.wait(10s), 0);
}

TEST(MqttBroker, MessagesFromMosquittoPubAndPahoArrive) {
    Broker broker;
    Peer peer(broker.port(), optionsFor("subscriber"));
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("kvos-test/in/#"));
    EXPECT_EQ(peer.events.grants[0], std::vector<std::uint8_t>{1});

    const auto pub = command({"mosquitto_pub"}, login(broker));
    // Each tool runs to its end before the next starts, which is what fixes the order of arrival
    // expected below.
    ASSERT_EQ(mqtt_test::run(command(pub, {"-q", "1", "-t", "kvos-test/in/a", "-m", "one"})), 0);
    ASSERT_EQ(mqtt_test::run(command(pub, {"-q", "0", "-t", "kvos-test/in/b", "-m", "two"})), 0);
    ASSERT_EQ(mqtt_test::run({scripts + "/paho_peer.py", "pub", broker.portText(), mqtt_test::bob, mqtt_test::bobPassword,
                              "kvos-test/in/c", "1", "three", "four"}),
              0);
    ASSERT_TRUE(peer.received(4)) << broker.log();
    EXPECT_EQ(peer.events.payloads(), (std::vector<std::string>{"one", "two", "three", "four"}));
    // The subscription allows QoS 1, yet "two" arrives with 0: a message is delivered at the lower
    // of the published and the granted QoS, here min(0, 1).
    const struct {
        const char* topic;
        std::uint8_t qos;
    } expected[] = {{"kvos-test/in/a", 1}, {"kvos-test/in/b", 0}, {"kvos-test/in/c", 1}, {"kvos-test/in/c", 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(peer.events.messages[i].topic, expected[i].topic) << i;
        EXPECT_EQ(peer.events.messages[i].qos, expected[i].qos) << i;
    }
}

TEST(MqttBroker, TheAclKeepsAUserToItsTopics) {
    Broker broker;
    Peer peer(broker.port(), optionsFor("confined"));
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("#"));
    // Published in order by one client: when the second comes, the first
    // would have come before it.
    peer.client.publish("elsewhere/x", bytes("refused"), 1);
    peer.client.publish("kvos-test/x", bytes("allowed"), 1);
    ASSERT_TRUE(peer.received(1));
    // MQTT 3.1.1 has no way to refuse a publication in its PUBACK, so both are acknowledged, the
    // forbidden one too. The result is not asserted; the wait gives a stray message time to
    // arrive.
    peer.until([&] { return peer.events.acknowledged.size() == 2; });
    EXPECT_EQ(peer.events.payloads(), std::vector<std::string>{"allowed"});
}

TEST(MqttBroker, TheWillComesWhenTheSocketDropsAndNotAfterDisconnect) {
    const struct {
        const char* name;
        bool cleanly;
        bool willExpected;
    } cases[] = {{"dropped socket", false, true}, {"DISCONNECT", true, false}};
    // Each case starts its own broker, so no message or session carries over from the other.
    for (const auto& c : cases) {
        Broker broker;
        Peer watcher(broker.port(), optionsFor("watcher"));
        ASSERT_TRUE(watcher.connect());
        ASSERT_TRUE(watcher.subscribe("kvos-test/presence/#"));

        auto options = optionsFor("desk-A");
        // QoS 1 and not retained: the watcher must get it as it happens, being subscribed before
        // the leaving client connects.
        options.will = mqtt::Will{"kvos-test/presence/desk-A", bytes("gone"), 1, false};
        // Held by pointer so that the test can destroy the client, and with it the socket, at a
        // chosen moment.
        auto leaving = std::make_unique<Peer>(broker.port(), options);
        ASSERT_TRUE(leaving->connect()) << c.name;
        // On a DISCONNECT the broker discards the will. Without it the closed socket counts as a
        // failure and the will is published.
        if (c.cleanly) leaving->client.disconnect();
        leaving.reset();  // the socket closes with the client

        // A marker published after the loss bounds the wait for the will.
        watcher.until([&] { return watcher.events.messages.size() >= 1; }, 2s);
        watcher.client.publish("kvos-test/presence/marker", bytes("marker"), 1);
        ASSERT_TRUE(watcher.until([&] {
            const auto all = watcher.events.payloads();
            return std::find(all.begin(), all.end(), "marker") != all.end();
        })) << c.name;
        const auto all = watcher.events.payloads();
        // With the marker in hand, "gone" has either come or is taken as not coming. In the
        // DISCONNECT case the 2 s wait above runs out in full.
        EXPECT_EQ(std::find(all.begin(), all.end(), "gone") != all.end(), c.willExpected) << c.name;
    }
}

TEST(MqttBroker, AResumedSessionGetsWhatWasQueuedMeanwhile) {
    Broker broker;
    {
        Peer first(broker.port(), optionsFor("desk-B"));
        ASSERT_TRUE(first.connect());
        // False: the broker had no session under this id before.
        EXPECT_EQ(first.events.connects, std::vector<bool>{false});
        ASSERT_TRUE(first.subscribe("kvos-test/to-B"));
        // A clean end takes the client away but leaves its session, and so its subscription, at
        // the broker.
        first.client.disconnect();
    }
    const auto pub = command({"mosquitto_pub"}, login(broker));
    for (const char* text : {"while away 1", "while away 2", "while away 3"})
        ASSERT_EQ(mqtt_test::run(command(pub, {"-q", "1", "-t", "kvos-test/to-B", "-m", text})), 0);

    // Same id, and no call to `subscribe`: what arrives can only come from the session the first
    // client left.
    Peer again(broker.port(), optionsFor("desk-B"));
    ASSERT_TRUE(again.received(3)) << broker.log();
    // A single connect, reported as resumed. Comparing the whole list also rules out a reconnect
    // in between.
    EXPECT_EQ(again.events.connects, std::vector<bool>{true});
    EXPECT_EQ(again.events.payloads(), (std::vector<std::string>{"while away 1", "while away 2", "while away 3"}));
    EXPECT_EQ(again.events.sessionsLost, 0);
}

// A broker frozen and then killed never acknowledged three messages; the
// publisher sends them again to the restarted broker, which delivers them in
// order to a subscriber whose session it saved.
TEST(MqttBroker, UnacknowledgedMessagesGoAgainAcrossABrokerRestart) {
    Broker broker;
    Peer subscriber(broker.port(), optionsFor("desk-B"));
    ASSERT_TRUE(subscriber.connect());
    ASSERT_TRUE(subscriber.subscribe("kvos-test/to-B"));
    auto options = optionsFor("desk-A");
    // Zero turns keep-alive off, so the frozen broker is not found lost by a missing PINGRESP; the
    // link ends when the broker is killed.
    options.keepAlive = 0s;
    Peer publisher(broker.port(), options);
    ASSERT_TRUE(publisher.connect());
    // Saved while the broker still runs and after the subscription is made. A killed broker writes
    // nothing on its way out, and the subscriber's session would be gone.
    broker.save();

    broker.freeze();
    for (const char* text : {"m1", "m2", "m3"}) publisher.client.publish("kvos-test/to-B", bytes(text), 1);
    // Gives the client time to write the three messages to the socket before the broker dies.
    publisher.until([] { return false; }, 200ms);
    EXPECT_EQ(publisher.client.session().unacknowledged(), 3u);
    broker.kill();
    broker.start();

    // Both clients lost their link and both must be polled to get it back. The restarted broker
    // can deliver only once the subscriber's session stands.
    ASSERT_TRUE(pollAll({&publisher, &subscriber}, [&] { return publisher.events.acknowledged.size() == 3 && subscriber.events.messages.size() >= 3; }, 20s))
        << broker.log();
    EXPECT_EQ(publisher.client.session().unacknowledged(), 0u);
    // The wait accepts three or more; this comparison rejects duplicates and a changed order.
    EXPECT_EQ(subscriber.events.payloads(), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(subscriber.events.connects, (std::vector<bool>{false, true})) << "the saved session was resumed";
    // Shows that the link really broke, so the acknowledgements came over a second connection.
    EXPECT_FALSE(publisher.events.losses.empty());
}

TEST(MqttBroker, ASessionTheBrokerLostIsReportedAndItsSubscriptionMadeAgain) {
    Broker broker;
    Peer peer(broker.port(), optionsFor("desk-B"));
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("kvos-test/to-B"));
    // Killed before it saved anything: it comes back knowing no session.
    broker.kill();
    broker.start();
    // The test subscribed once. The second grant comes from the client itself, on finding that the
    // broker kept no session.
    ASSERT_TRUE(peer.until([&] { return peer.events.grants.size() == 2; }, 20s)) << broker.log();
    EXPECT_EQ(peer.events.sessionsLost, 1);
    // The second false is how the client learns of the loss: the broker answers the reconnect with
    // no session present.
    EXPECT_EQ(peer.events.connects, (std::vector<bool>{false, false}));
    ASSERT_EQ(mqtt_test::run(command(command({"mosquitto_pub"}, login(broker)), {"-q", "1", "-t", "kvos-test/to-B", "-m", "still here"})), 0);
    ASSERT_TRUE(peer.received(1));
    EXPECT_EQ(peer.events.payloads(), std::vector<std::string>{"still here"});
}

// The broker knocks the older of two clients with one id off; without a
// rule they would take the id from each other forever. One of them gives
// up and says why, the other keeps the id.
TEST(MqttBroker, TwoClientsWithOneIdSettleOnOne) {
    Broker broker;
    auto options = optionsFor("twin");
    options.stableAfter = 3s;
    Peer first(broker.port(), options), second(broker.port(), options);
    // The first client must hold the id before the second is polled, so that the two really
    // contest it.
    ASSERT_TRUE(first.connect());
    const auto oneStopped = [&] { return first.events.stops.size() + second.events.stops.size() >= 1; };
    ASSERT_TRUE(pollAll({&first, &second}, oneStopped, 30s)) << broker.log();
    // Which of the two gives up is left open; the one with a recorded stop is the quitter.
    Peer& quitter = first.events.stops.empty() ? second : first;
    Peer& keeper = first.events.stops.empty() ? first : second;
    EXPECT_EQ(quitter.events.stops[0].failure, Failure::clientIdInUse);
    EXPECT_NE(quitter.events.stops[0].text().find("\"twin\""), std::string::npos);

    // The keeper stays on once the quitter has gone.
    pollAll({&first, &second}, [&] { return keeper.client.session().isConnected(); }, 5s);
    // The keeper lost its link during the contest too, so what counts is whether the number grows
    // from here on.
    const std::size_t lossesBefore = keeper.events.losses.size();
    pollAll({&first, &second}, [] { return false; }, 2s);
    EXPECT_TRUE(keeper.client.session().isConnected());
    EXPECT_EQ(keeper.events.losses.size(), lossesBefore);
    EXPECT_TRUE(keeper.events.stops.empty());
}

// The nodes of a cluster, listed in order: a node that cannot be reached is
// passed over, a lost link goes to the next node, and the list goes round.
TEST(MqttBroker, ALostLinkGoesToTheNextEndpointRoundTheList) {
    // Starts a broker to learn a port, then kills it, leaving a port with no listener where a
    // connection attempt fails.
    const std::uint16_t nobody = [] {
        Broker gone;
        const std::uint16_t port = gone.port();
        gone.kill();
        return port;
    }();
    Broker first, second;
    // Built by hand because `Peer` takes a single endpoint.
    Recorder events;
    std::vector<mqtt::Endpoint> endpoints;
    // The list positions are what `connectedTo` compares: 0 is the dead port, 1 the first broker,
    // 2 the second.
    for (const std::uint16_t port : {nobody, first.port(), second.port()})
        endpoints.push_back({"127.0.0.1", port, 2s, std::nullopt});
    mqtt::Client client(endpoints, optionsFor("desk-B"), events);
    // Waits for a new connect, then asks which endpoint it reached. The count is taken at the
    // call, so the broker must be killed before it, not after.
    const auto connectedTo = [&](std::size_t endpoint) {
        const std::size_t before = events.connects.size();
        return client.pollUntil([&] { return events.connects.size() > before; }, 10s) &&
               client.endpointInUse() == endpoint;
    };
    ASSERT_TRUE(connectedTo(1)) << "the unreachable first endpoint is passed over";
    client.subscribe({{"kvos-test/to-B", 1}});
    ASSERT_TRUE(client.pollUntil([&] { return events.grants.size() == 1; }, 10s));
    first.kill();
    ASSERT_TRUE(connectedTo(2));
    // The second broker knows no session: the subscription is made there again.
    ASSERT_TRUE(client.pollUntil([&] { return events.grants.size() == 2; }, 10s));
    // Published at the second broker alone, so its arrival proves that the subscription exists
    // there.
    ASSERT_EQ(mqtt_test::run(command(command({"mosquitto_pub"}, login(second)), {"-q", "1", "-t", "kvos-test/to-B", "-m", "on the second"})), 0);
    ASSERT_TRUE(client.pollUntil([&] { return !events.messages.empty(); }, 10s));
    EXPECT_EQ(events.payloads(), std::vector<std::string>{"on the second"});
    // Started before the second is killed, so there is a broker to reach. From position 2 the
    // client wraps to 0, fails there, and connects at 1.
    first.start();
    second.kill();
    ASSERT_TRUE(connectedTo(1)) << "round the list, past the unreachable one again";
    // Two links were broken by killing brokers, so three losses mean that failed attempts at the
    // dead port are reported as well.
    EXPECT_GE(events.losses.size(), 3u);
    EXPECT_TRUE(events.stops.empty());
}

// A round that waits for the broker (nothing due for ten minutes) ends at a
// wake from another thread, and the link carries on as before.
TEST(MqttBroker, AWakeEndsARoundThatWaitsForTheBroker) {
    Broker broker;
    auto options = optionsFor("sleeper");
    // With a keep-alive of ten minutes no ping falls due during the round, so none can end it in
    // place of the wake.
    options.keepAlive = 600s;
    Peer peer(broker.port(), options);
    ASSERT_TRUE(peer.connect()) << broker.log();
    ASSERT_TRUE(peer.subscribe("kvos-test/wake"));
    auto round = std::async(std::launch::async, [&] { peer.client.poll(40s); });
    // Lets the other thread get into its wait first, so that the wake meets a round already under
    // way.
    std::this_thread::sleep_for(100ms);
    peer.client.wake();
    // 20 s is less than the round's own 40 s, so a round that merely ran out of time fails here.
    ASSERT_EQ(round.wait_for(20s), std::future_status::ready) << "the wake did not end the round";
    // Joins the other thread before the client is used from this one again.
    round.get();
    peer.client.publish("kvos-test/wake", bytes("after the wake"), 1);
    ASSERT_TRUE(peer.received(1));
    EXPECT_EQ(peer.events.payloads(), std::vector<std::string>{"after the wake"});
    EXPECT_TRUE(peer.events.losses.empty());
}

// --- against a Mosquitto frozen (SIGSTOP) under traffic: it reads nothing
// and answers nothing, yet its sockets stay open

// Seconds since `start`, for the messages of the checks below.
double secondsSince(mqtt::TimePoint start) { return std::chrono::duration<double>(mqtt::Clock::now() - start).count(); }

// A client that keeps publishing small messages (a few a second, none of
// them acknowledged once the broker is frozen) finds the broker lost within
// keep-alive + PINGRESP deadline, whatever it publishes at.
TEST(MqttFrozenBroker, SteadySmallPublicationsFindItLostWithinKeepAliveAndDeadline) {
    // At QoS 1 nothing is acknowledged by a frozen broker, so a small in-flight limit would soon
    // stop the writing. 65535, the number of packet ids there are, keeps the publications flowing.
    const struct {
        std::uint8_t qos;
        std::size_t maxInflight;
    } cases[] = {{0, 20}, {1, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE("QoS " + std::to_string(c.qos));
        Broker broker;
        auto options = optionsFor("steady");
        options.keepAlive = 2s;
        options.pingTimeout = 2s;
        options.maxInflight = c.maxInflight;
        Peer peer(broker.port(), options);
        ASSERT_TRUE(peer.connect()) << broker.log();
        broker.freeze();
        const auto frozen = mqtt::Clock::now();
        // The condition itself publishes each time it is evaluated, which keeps outgoing traffic
        // steady. If sending alone put the ping off, the silent broker would go unnoticed for as
        // long as this runs.
        const bool lost = peer.until(
            [&] {
                peer.client.publish("kvos-test/steady", bytes("tick"), c.qos);
                return !peer.events.losses.empty();
            },
            12s);
        ASSERT_TRUE(lost) << "publishing for 12 s to a frozen broker, it was never found lost; " << peer.events.connects.size()
                          << " connects, " << peer.events.messages.size() << " messages; broker's log:\n" << broker.log();
        const double took = secondsSince(frozen);
        // The loss is due after about 2 + 2 = 4 s. The wait above allows 12 s, so a late discovery
        // fails here with its time shown.
        EXPECT_LE(took, 10.0) << "found lost by keep-alive 2 s + deadline 2 s, with room for a loaded machine";
        // These messages fit the socket's buffer, so the missing PINGRESP has to be the reason,
        // not a stuck write.
        EXPECT_EQ(peer.events.losses[0].failure, Failure::pingTimeout) << peer.events.losses[0].text();
    }
}

// Publications far larger than the sockets' buffers: the write waits for a
// broker that takes nothing. It gives up after the deadline with no byte
// taken, and the round returns, rather than wait until the broker reads.
TEST(MqttFrozenBroker, AWriteTheBrokerTakesNothingOfIsALostLinkAndReturns) {
    Broker broker;
    auto options = optionsFor("large");
    options.keepAlive = 2s;
    options.pingTimeout = 2s;
    Peer peer(broker.port(), options);
    ASSERT_TRUE(peer.connect()) << broker.log();
    broker.freeze();
    const auto frozen = mqtt::Clock::now();
    // Runs on another thread so that this one can step in if the write does not return.
    auto publishing = std::async(std::launch::async, [&] {
        // 32 publications of 1 MiB each, far more than the sockets hold for a reader that has
        // stopped.
        for (int i = 0; i < 32; ++i) peer.client.publish("kvos-test/large", Bytes(1 << 20, 'x'), 1);
        return peer.until([&] { return !peer.events.losses.empty(); }, 30s);
    });
    const bool returned = publishing.wait_for(20s) == std::future_status::ready;
    // Needed before the assertion: the future from `std::async` waits for its thread when
    // destroyed, so leaving the test would hang on a stuck write.
    if (!returned) broker.kill();  // a write that waits for ever ends with the broker
    ASSERT_TRUE(returned) << "the write still waited 20 s after the broker froze; broker's log:\n" << broker.log();
    ASSERT_TRUE(publishing.get());
    EXPECT_LE(secondsSince(frozen), 10.0) << "by the 2 s deadline, with room for a loaded machine";
    // Keep-alive and ping deadline are 2 s here as well, so the reason is checked to tell a stuck
    // write from a missing PINGRESP.
    EXPECT_EQ(peer.events.losses[0].failure, Failure::writeTimeout) << peer.events.losses[0].text();
}

// A wake from another thread ends a round that waits in a write, long before
// the write's deadline; the bytes not yet taken stay for the next round.
TEST(MqttFrozenBroker, AWakeEndsARoundThatWaitsInAWrite) {
    Broker broker;
    auto options = optionsFor("woken");
    options.keepAlive = 60s;
    options.pingTimeout = 60s;
    Peer peer(broker.port(), options);
    ASSERT_TRUE(peer.connect()) << broker.log();
    broker.freeze();
    // Published before the polling thread starts, so the client is not used by two threads at
    // once; `wake` is the one call made across threads.
    for (int i = 0; i < 32; ++i) peer.client.publish("kvos-test/large", Bytes(1 << 20, 'x'), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto polling = std::async(std::launch::async, [&] {
        while (!stop) {
            // An hour is beyond the test's length, so a round that ends was ended by something
            // other than its own limit.
            peer.client.poll(1h);
            ++rounds;
        }
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(rounds, 0) << "a round ended while the write had no room and nothing woke it";
    // Set before the wake. The other way round, the thread could see false after the wake and
    // begin another round of an hour.
    stop = true;
    const auto woken = mqtt::Clock::now();
    peer.client.wake();
    const bool ended = polling.wait_for(10s) == std::future_status::ready;
    // Frees a stuck thread before the assertion leaves the test, since the future's destructor
    // waits for it.
    if (!ended) broker.kill();
    ASSERT_TRUE(ended) << "the wake did not end the write's wait";
    EXPECT_LE(secondsSince(woken), 10.0) << "by the wake, long before the 60 s deadline";
    EXPECT_TRUE(peer.events.losses.empty()) << "the wake ended the wait, not the link";
    // Thawed, the broker takes the rest where the write left off: every
    // publication is acknowledged on the same link.
    broker.thaw();
    // All 32 acknowledged with no loss recorded means that the interrupted write went on at the
    // right byte: a gap or a repeat would have broken the packet stream.
    ASSERT_TRUE(peer.until([&] { return peer.events.acknowledged.size() == 32; }, 30s)) << broker.log();
    EXPECT_TRUE(peer.events.losses.empty());
}

// A clean end while the write waits (a bridge stopped with Ctrl+C): the
// DISCONNECT gets its moment and the client ends, the broker still frozen.
TEST(MqttFrozenBroker, ACleanEndWhileAWriteWaitsEndsPromptly) {
    Broker broker;
    auto options = optionsFor("ending");
    options.keepAlive = 60s;
    options.pingTimeout = 60s;
    Peer peer(broker.port(), options);
    ASSERT_TRUE(peer.connect()) << broker.log();
    broker.freeze();
    for (int i = 0; i < 32; ++i) peer.client.publish("kvos-test/large", Bytes(1 << 20, 'x'), 1);
    auto ending = std::async(std::launch::async, [&] {
        // Gets the write going and stuck, so that the disconnect below meets a write in progress.
        peer.client.poll(200ms);
        // Timing starts after the poll, so the result is the duration of `disconnect` alone.
        const auto started = mqtt::Clock::now();
        peer.client.disconnect();
        return secondsSince(started);
    });
    const bool ended = ending.wait_for(20s) == std::future_status::ready;
    if (!ended) broker.kill();
    ASSERT_TRUE(ended) << "the clean end still waited 20 s after the broker froze";
    EXPECT_LE(ending.get(), 10.0) << "the DISCONNECT's moment, long before the 60 s deadline";
    // The client must count as ended although the frozen broker has read no DISCONNECT.
    EXPECT_EQ(peer.client.session().state(), mqtt::Session::State::stopped);
}

// --- against a broker that misbehaves on purpose

struct FakeBroker {
    explicit FakeBroker(const std::string& scenario) : child({scripts + "/fake_broker.py", scenario}) {
        const auto line = child.readLine(10s);
        // If no line comes within 10 s the port stays 0, which each test checks before connecting.
        if (line) port = static_cast<std::uint16_t>(std::stoi(*line));
    }
    Child child;
    std::uint16_t port = 0;
};

// The broker reuses id 5, jumps to 900 and goes back to 7. QoS 1 means at least once, so the
// repeat reaches the application marked as duplicate and is acknowledged again, and ids need not
// run in order.
TEST(MqttFakeBroker, DuplicatesAndGapsAreDeliveredAndEachAcknowledged) {
    FakeBroker fake("duplicates_and_gaps");
    ASSERT_NE(fake.port, 0);
    Peer peer(fake.port, optionsFor("desk-A"));
    ASSERT_TRUE(peer.received(4));
    EXPECT_EQ(peer.events.payloads(), (std::vector<std::string>{"a", "a", "b", "c"}));
    EXPECT_FALSE(peer.events.messages[0].duplicate);
    EXPECT_TRUE(peer.events.messages[1].duplicate);
    for (const char* expected : {"puback 5", "puback 5", "puback 900", "puback 7"}) EXPECT_EQ(fake.child.readLine(5s), expected);
}

TEST(MqttFakeBroker, AFrozenBrokerIsALostLinkAtThePingrespDeadline) {
    FakeBroker fake("frozen");
    ASSERT_NE(fake.port, 0);
    auto options = optionsFor("desk-A");
    // Unequal, so a loss at the keep-alive or at a deadline taken from the
    // wrong setting comes before the one promised.
    options.keepAlive = 1s;
    options.pingTimeout = 3s;
    Peer peer(fake.port, options);
    ASSERT_TRUE(peer.connect());
    const auto connected = mqtt::Clock::now();
    ASSERT_TRUE(peer.until([&] { return !peer.events.losses.empty(); }, 15s));
    const double took = secondsSince(connected);
    std::printf("found lost %.2f s after the CONNACK\n", took);
    EXPECT_EQ(peer.events.losses[0].failure, Failure::pingTimeout);
    EXPECT_EQ(fake.child.readLine(5s), "pingreq");
    // The keep-alive counts from the CONNECT, sent a moment before the
    // CONNACK came.
    EXPECT_GE(took, 1 + 3 - 0.25) << "not before the keep-alive's PINGREQ and its 3 s deadline";
    EXPECT_LE(took, 10.0) << "by keep-alive 1 s + deadline 3 s, with room for a loaded machine";
}

TEST(MqttFakeBroker, BrokenPacketsEndTheLinkWithTheirReason) {
    // MQTT allows four length bytes, for at most 268435455 bytes after them. With the type byte
    // and those four that makes 268435460, the largest packet there can be. A fifth length byte is
    // malformed whatever it holds.
    const struct {
        const char* scenario;
        Failure failure;
        const char* detail;
    } cases[] = {
        {"oversized", Failure::packetTooLarge, "packet of 268435460 bytes exceeds the limit"},
        {"fifth_length_byte", Failure::protocolError, "malformed remaining length"},
        {"topic_past_the_end", Failure::protocolError, "topic name runs past the packet's end"},
    };
    for (const auto& c : cases) {
        FakeBroker fake(c.scenario);
        ASSERT_NE(fake.port, 0) << c.scenario;
        Peer peer(fake.port, optionsFor("desk-A"));
        ASSERT_TRUE(peer.until([&] { return !peer.events.losses.empty(); })) << c.scenario;
        EXPECT_EQ(peer.events.losses[0].failure, c.failure) << c.scenario;
        // Looks for a part of the text, so the wording around it may change.
        EXPECT_NE(peer.events.losses[0].detail.find(c.detail), std::string::npos) << c.scenario << ": " << peer.events.losses[0].detail;
    }
}

TEST(MqttFakeBroker, AReconnectSendsTheSameIdsMarkedDuplicateInOrder) {
    FakeBroker fake("resend");
    ASSERT_NE(fake.port, 0);
    Peer peer(fake.port, optionsFor("desk-A"));
    // Published before the first connect. The client keeps them and sends them when the link
    // stands, with ids from 1 in order of the calls.
    for (const char* text : {"x", "y", "z"}) peer.client.publish("out", bytes(text), 1);
    ASSERT_TRUE(peer.until([&] { return peer.events.acknowledged.size() == 3; }, 15s));
    std::vector<std::string> first, again;
    // A missing line becomes "?", so the comparison below fails and shows which one did not come.
    for (int i = 0; i < 3; ++i) first.push_back(fake.child.readLine(5s).value_or("?"));
    for (int i = 0; i < 3; ++i) again.push_back(fake.child.readLine(5s).value_or("?"));
    // Each line holds the round, the packet id, the duplicate flag and the payload. The flag goes
    // from 0 to 1 in the second round while ids and order stay, which lets a broker match the
    // repeats.
    EXPECT_EQ(first, (std::vector<std::string>{"first 1 0 x", "first 2 0 y", "first 3 0 z"}));
    EXPECT_EQ(again, (std::vector<std::string>{"again 1 1 x", "again 2 1 y", "again 3 1 z"}));
    // One acknowledgement for each publication, although each was sent twice.
    EXPECT_EQ(peer.events.acknowledged, (std::vector<std::uint16_t>{1, 2, 3}));
}

}  // namespace

// --- why a link could not be made

namespace {

// A loopback listener on a port of its own, which does `serve` with each
// connection it accepts (or accepts none), until it goes.
class Listener {
public:
    explicit Listener(std::function<void(int)> serve, int backlog = 4) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        ::listen(fd_, backlog);
        if (serve_) thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int held : held_) ::close(held);
        ::close(fd_);
    }
    // A connection of its own that fills the queue of one with a backlog of 0.
    void fillQueue() {
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            held_.push_back(fd);
        }
        std::this_thread::sleep_for(100ms);
    }
    std::uint16_t port = 0;

private:
    void run() {
        while (!stopping_) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection >= 0) serve_(connection);
        }
    }
    int fd_ = -1;
    std::function<void(int)> serve_;
    std::vector<int> held_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads the CONNECT, then answers with `answer` (nothing: closes at once).
std::function<void(int)> answeringConnect(Bytes answer) {
    return [answer](int connection) {
        std::uint8_t buffer[512];
        pollfd wait{connection, POLLIN, 0};
        if (::poll(&wait, 1, 2000) > 0) (void)::recv(connection, buffer, sizeof buffer, 0);
        if (!answer.empty()) (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_RDWR);
        ::close(connection);
    };
}

std::uint16_t portNothingListensOn() {
    Listener gone(nullptr);
    return gone.port;
}

}  // namespace

// Each way a broker cannot be reached is told apart, with the wait before
// the next attempt, and the session tries again.
TEST(MqttUnreachable, EachCauseIsToldApartAndTriedAgain) {
    Listener closesAtConnect(answeringConnect({}));
    Listener unavailable(answeringConnect({0x20, 0x02, 0x00, 0x03}));
    Listener full(nullptr, 0);
    full.fillQueue();
    // A label longer than a name may hold fails before any query is made.
    const std::string unknownHost = std::string(70, 'x') + ".invalid";
    const struct {
        const char* name;
        std::string host;
        std::uint16_t port;
        Failure failure;
        std::string text;
    } cases[] = {
        {"nothing listens", "127.0.0.1", portNothingListensOn(), Failure::connectionRefused, "connection refused"},
        {"no such host", unknownHost, 1883, Failure::hostNotFound, "host not found: " + unknownHost},
        {"no answer to the connection", "127.0.0.1", full.port, Failure::connectTimeout, "timed out"},
        {"closed at CONNECT", "127.0.0.1", closesAtConnect.port, Failure::closedBeforeConnack,
         "the broker closed the connection before CONNACK"},
        {"CONNACK refused for now", "127.0.0.1", unavailable.port, Failure::refused,
         "the broker refused the connection: CONNACK 3 (the broker is unavailable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder events;
        mqtt::Client client(mqtt::Endpoint{c.host, c.port, 500ms, std::nullopt}, optionsFor("desk-A"), events);
        ASSERT_TRUE(client.pollUntil([&] { return events.losses.size() >= 2; }, 10s));
        EXPECT_EQ(events.losses[0].failure, c.failure);
        EXPECT_EQ(events.losses[0].text(), c.text);
        EXPECT_GT(events.losses[0].retryIn, 0ms);
        EXPECT_LE(events.losses[0].retryIn, 50ms) << "the backoff's first step";
        EXPECT_TRUE(events.stops.empty());
        EXPECT_TRUE(events.connects.empty());
    }
}
