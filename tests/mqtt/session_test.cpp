// The session on a fake link and a clock the test moves: packet ids,
// resending, keep-alive, deadlines, back-off and the broker's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "mqtt/backoff.h"
#include "mqtt/codec.h"
#include "mqtt/packet_ids.h"
#include "mqtt/session.h"

namespace {

using namespace std::chrono_literals;
using mqtt::Bytes;
using mqtt::Failure;
using mqtt::Packet;

// Decodes each write back into a packet, so the tests compare packet values and not bytes. close()
// only counts: it reports nothing back through linkDown(), so a session that closes the link
// itself must move to its next state without being told.
class FakeLink : public mqtt::Link {
public:
    void send(std::span<const std::uint8_t> bytes) override {
        const mqtt::Decoded decoded = mqtt::deserialize(bytes);
        // A fatal assertion leaves send() only, not the test that runs it: the packet is not
        // recorded, and the test goes on with the failure noted.
        ASSERT_TRUE(decoded.packet) << "the session wrote a packet it cannot read back: " << decoded.error;
        sent.push_back(*decoded.packet);
    }
    void close() override { ++closes; }

    std::vector<Packet> sent;
    int closes = 0;
};

// Keeps each kind of event in a list of its own, in the order it came. The order between two
// kinds, such as a loss and a stop, cannot be read from it.
class Recorder : public mqtt::SessionEvents {
public:
    void connected(bool sessionPresent) override { connects.push_back(sessionPresent); }
    void sessionLost() override { ++sessionsLost; }
    void message(const mqtt::Publish& publish) override { messages.push_back(publish); }
    void published(std::uint16_t id) override { acknowledged.push_back(id); }
    void subscribed(std::uint16_t id, const std::vector<std::uint8_t>&) override { granted.push_back(id); }
    void connectionLost(const mqtt::Problem& problem) override { losses.push_back(problem); }
    void stopped(const mqtt::Problem& problem) override { stops.push_back(problem); }

    std::vector<bool> connects;
    int sessionsLost = 0;
    std::vector<mqtt::Publish> messages;
    std::vector<std::uint16_t> acknowledged;
    std::vector<std::uint16_t> granted;
    std::vector<mqtt::Problem> losses;
    std::vector<mqtt::Problem> stops;
};

// Short round times that the tests count with: PINGREQ is due after 10 s, its answer 3 s later,
// and the back-off runs from 100 ms to 1600 ms. With a jitter of 0.5 a wait lies between half a
// step and the whole step. The tests read the wait from nextDeadline() or check a range, so none
// rests on the value the seed gives.
mqtt::SessionOptions defaults() {
    mqtt::SessionOptions options;
    options.clientId = "desk-A";
    options.keepAlive = 10s;
    options.pingTimeout = 3s;
    options.backoff = {100ms, 1600ms, 0.5};
    options.jitterSeed = 42;
    return options;
}

// One session with its link, its recorder and its clock. The session comes last among the members
// because it is given the other three: they are constructed before it and destroyed after it. The
// clock it is given reads this Rig's own now, so a Rig has to stay where it was made.
class Rig {
public:
    explicit Rig(mqtt::SessionOptions options = defaults()) : session(std::move(options), events, link, [this] { return now; }) {}

    // Takes the session through the calls a real link makes, in their order: due, opening, up. It
    // fails if no attempt is due, so after a loss the clock must first reach the next deadline, as
    // dropAndWait() sees to. CONNECT is written by the time it returns.
    void openLink() {
        ASSERT_TRUE(session.linkDue());
        session.linkOpening();
        session.linkUp();
    }
    // The 0 in the CONNACK is the code for an accepted connection. The CONNECT stays in link.sent,
    // so a test that compares everything sent takes it out first.
    void connect(bool sessionPresent = false) {
        openLink();
        receive(mqtt::Connack{sessionPresent, 0});
        ASSERT_TRUE(session.isConnected());
    }
    // The link down and the clock at the next attempt.
    void dropAndWait(Failure failure = Failure::linkError) {
        session.linkDown(failure, "test");
        // Only the clock moves here, without a tick(). The attempt is then due, and openLink() or
        // connect() can follow at once.
        now = session.nextDeadline();
    }
    void receive(const Packet& packet) { session.received(mqtt::serialize(packet)); }
    // The clock moves before the tick, so a deadline that falls exactly on the new time is met by
    // this call. A long step is still a single tick.
    void advance(std::chrono::milliseconds by) {
        now += by;
        session.tick();
    }
    // Leaves the list empty, so the next call returns only what was sent in between.
    std::vector<Packet> takeSent() { return std::exchange(link.sent, {}); }
    template <class P>
    std::vector<P> takeSentOf() {
        // Packets of other types are taken out and dropped as well. A test that wants two types
        // from the same stretch has to use takeSent() and sort them itself.
        std::vector<P> only;
        for (const Packet& packet : takeSent())
            if (const auto* p = std::get_if<P>(&packet)) only.push_back(*p);
        return only;
    }

    // Starts at the clock's epoch and moves only when a test moves it, so deadlines can be checked
    // to the millisecond.
    mqtt::TimePoint now{};
    FakeLink link;
    Recorder events;
    mqtt::Session session;
};

TEST(MqttPacketIds, NoIdIsHandedOutTwiceBeforeItsRelease) {
    mqtt::PacketIdPool pool;
    std::set<std::uint16_t> seen;
    // A packet id has 16 bits and 0 is not allowed, which leaves the 65535 ids from 1 up. The loop
    // takes them all, so the next acquire() must come back empty.
    for (int i = 0; i < 65535; ++i) {
        const auto id = pool.acquire();
        ASSERT_TRUE(id);
        ASSERT_NE(*id, 0);
        ASSERT_TRUE(seen.insert(*id).second) << "id " << *id << " handed out twice";
    }
    EXPECT_FALSE(pool.acquire()) << "all ids are in use";
    pool.release(300);
    // 300 is now the one free id, so the pool has to find it wherever its last search ended.
    EXPECT_EQ(pool.acquire(), 300);
    EXPECT_FALSE(pool.acquire());
}

// An id that has just been freed is not the next to be handed out while others are free, so a late
// acknowledgement for its old use does not meet a new message under the same id.
TEST(MqttPacketIds, AFreedIdWaitsItsTurn) {
    mqtt::PacketIdPool pool;
    const auto first = pool.acquire(), second = pool.acquire();
    pool.release(*first);
    pool.release(*first);  // released twice: still one free id, not two
    // Two taken and one given back leaves 1. Had the second release counted, this would be 0.
    EXPECT_EQ(pool.used(), 1u);
    const auto third = pool.acquire();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

TEST(MqttSession, ConnectCarriesTheOptions) {
    auto options = defaults();
    options.userName = "alice";
    options.password = Bytes{'p', 'w'};
    options.will = mqtt::Will{"desks/A", Bytes{'g', 'o', 'n', 'e'}, 1, true};
    Rig rig(options);
    rig.openLink();
    const auto connects = rig.takeSentOf<mqtt::Connect>();
    ASSERT_EQ(connects.size(), 1u);
    // The keep-alive of 10s has to arrive as the number 10, since CONNECT carries it in seconds.
    mqtt::Connect expected{"desk-A", false, 10, "alice", Bytes{'p', 'w'}, options.will};
    EXPECT_EQ(connects[0], expected);
}

// Unacknowledged messages keep their ids; new ones never take an id in use,
// even with the pool run dry and refilled by one acknowledgement.
TEST(MqttSession, PublishNeverReusesAnUnacknowledgedId) {
    auto options = defaults();
    // The window is as wide as the id range, so publish() is stopped by the ids running out and
    // not by the limit on messages in flight.
    options.maxInflight = 65535;
    Rig rig(options);
    rig.connect();
    std::set<std::uint16_t> unacked;
    for (int i = 0; i < 65535; ++i) {
        const auto id = rig.session.publish("t", {}, 1);
        ASSERT_TRUE(id) << "publish " << i;
        ASSERT_TRUE(unacked.insert(*id).second) << "id " << *id << " reused while unacknowledged";
    }
    EXPECT_FALSE(rig.session.publish("t", {}, 1)) << "every id is in use";
    rig.receive(mqtt::Puback{777});
    EXPECT_EQ(rig.events.acknowledged, std::vector<std::uint16_t>{777});
    // The acknowledgement freed 777 and nothing else, so the new message must get that id, and the
    // one after it gets none.
    EXPECT_EQ(rig.session.publish("t", {}, 1), 777);
    EXPECT_FALSE(rig.session.publish("t", {}, 1));
}

TEST(MqttSession, ReconnectResendsWithTheSameIdsTheDuplicateFlagAndInOrder) {
    auto options = defaults();
    // With room for three, a, b and c go out and d and e wait in the session. The payload letters
    // show the order in which the messages were published.
    options.maxInflight = 3;
    Rig rig(options);
    rig.connect();
    for (int i = 0; i < 5; ++i) rig.session.publish("t", Bytes{static_cast<std::uint8_t>('a' + i)}, 1);
    auto first = rig.takeSentOf<mqtt::Publish>();
    ASSERT_EQ(first.size(), 3u) << "three in flight at once";
    // Acknowledging b, the middle one, frees one place, and d takes it. In flight are now a, c and
    // d, with a gap where b was.
    rig.receive(mqtt::Puback{first[1].packetId});  // acknowledged out of order
    const auto fourth = rig.takeSentOf<mqtt::Publish>();
    ASSERT_EQ(fourth.size(), 1u);
    EXPECT_EQ(fourth[0].payload, Bytes{'d'});

    rig.dropAndWait();
    rig.connect(true);
    const auto again = rig.takeSentOf<mqtt::Publish>();
    ASSERT_EQ(again.size(), 3u);
    // The resend follows the order of publishing, a, c, d, under the ids they had before. All
    // three carry the duplicate flag because each was written once on the old link. The message e
    // is still waiting, since the window is full again.
    const struct {
        std::uint16_t id;
        char payload;
        bool duplicate;
    } expected[] = {{first[0].packetId, 'a', true}, {first[2].packetId, 'c', true}, {fourth[0].packetId, 'd', true}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].packetId, expected[i].id) << "resend " << i;
        EXPECT_EQ(again[i].payload, Bytes{static_cast<std::uint8_t>(expected[i].payload)}) << "resend " << i;
        EXPECT_EQ(again[i].duplicate, expected[i].duplicate) << "resend " << i;
    }
    // The one never sent goes out as a first send, not a duplicate.
    rig.receive(mqtt::Puback{first[0].packetId});
    const auto fifth = rig.takeSentOf<mqtt::Publish>();
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_EQ(fifth[0].payload, Bytes{'e'});
    EXPECT_FALSE(fifth[0].duplicate);
    // Five were published and a and b are acknowledged, which leaves c, d and e.
    EXPECT_EQ(rig.session.unacknowledged(), 3u);
}

TEST(MqttSession, MessagesPublishedWhileDownGoOutAfterConnack) {
    Rig rig;
    // There is no link yet, so the session keeps the QoS 1 message. A QoS 0 message is turned away
    // at the call with an empty result and is not kept for later.
    rig.session.publish("t", Bytes{'x'}, 1);
    EXPECT_FALSE(rig.session.publish("t", Bytes{'q'}, 0)) << "QoS 0 needs a link";
    rig.openLink();
    EXPECT_TRUE(rig.takeSentOf<mqtt::Publish>().empty()) << "nothing before CONNACK";
    rig.receive(mqtt::Connack{false, 0});
    const auto sent = rig.takeSentOf<mqtt::Publish>();
    ASSERT_EQ(sent.size(), 1u);
    // The message was accepted before the link came up but was not written until now, so this is
    // its first send.
    EXPECT_FALSE(sent[0].duplicate);
}

// Traffic from the broker does not stand in for our own: PINGREQ goes out a
// keep-alive after the last packet we sent.
TEST(MqttSession, PingreqGoesOutOnKeepAliveWhileTheBrokerTalks) {
    Rig rig;
    rig.connect();
    rig.takeSent();
    for (int second = 1; second < 10; ++second) {
        rig.advance(1s);
        // QoS 0 matters here: a QoS 1 message would make the session write a PUBACK, and that
        // would count as something sent and put off the PINGREQ.
        rig.receive(mqtt::Publish{"news", Bytes{'n'}, 0, false, false, 0});
    }
    EXPECT_TRUE(rig.takeSentOf<mqtt::Pingreq>().empty());
    rig.advance(1s);
    EXPECT_EQ(rig.takeSentOf<mqtt::Pingreq>().size(), 1u) << "at 10 s of sending nothing";
    EXPECT_EQ(rig.events.messages.size(), 9u);

    // What we send moves the next PINGREQ, while the broker talks too.
    rig.receive(mqtt::Pingresp{});
    // The clock goes from 10 s to 15 s, where both sides send something. The next PINGREQ is then
    // due at 25 s: nothing at 24 s, one packet at 25 s. Counted from the PINGREQ at 10 s it would
    // have come at 20 s.
    rig.advance(5s);
    rig.session.publish("t", {}, 0);
    rig.receive(mqtt::Publish{"news", Bytes{'n'}, 0, false, false, 0});
    rig.advance(9s);
    EXPECT_TRUE(rig.takeSentOf<mqtt::Pingreq>().empty());
    rig.advance(1s);
    EXPECT_EQ(rig.takeSentOf<mqtt::Pingreq>().size(), 1u);
}

// Our own traffic does not stand in for the broker's either: a client that
// keeps publishing to a broker that says nothing (frozen, its socket taking
// what we send) asks a keep-alive after the broker last spoke, and finds it
// lost at the PINGRESP deadline.
TEST(MqttSession, PingreqGoesOutOnKeepAliveWhileOnlyWeTalk) {
    // Both levels are tried because a QoS 1 message stays unacknowledged here while a QoS 0
    // message leaves nothing open. The PINGREQ must come at the same time in both cases.
    const std::uint8_t levels[] = {0, 1};
    for (const std::uint8_t qos : levels) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        Rig rig;
        rig.connect();
        rig.takeSent();
        for (int second = 1; second < 10; ++second) {
            rig.session.publish("t", {}, qos);
            rig.advance(1s);
        }
        EXPECT_TRUE(rig.takeSentOf<mqtt::Pingreq>().empty());
        // Sent at 9 s, so at 10 s the last write is only 1 s old. The PINGREQ that follows can
        // come only from the broker's silence since its CONNACK at 0 s.
        rig.session.publish("t", {}, qos);
        rig.advance(1s);
        EXPECT_EQ(rig.takeSentOf<mqtt::Pingreq>().size(), 1u) << "at 10 s of hearing nothing";
        EXPECT_EQ(rig.session.nextDeadline(), rig.now + 3s) << "the PINGRESP deadline is next";
        // A publication while the PINGRESP is awaited must not move the deadline: the link is
        // still lost at 13 s.
        rig.session.publish("t", {}, qos);
        rig.advance(3s);
        ASSERT_EQ(rig.events.losses.size(), 1u);
        EXPECT_EQ(rig.events.losses[0].failure, Failure::pingTimeout);
    }
}

TEST(MqttSession, NoPingrespInTimeLosesTheLink) {
    Rig rig;
    rig.connect();
    rig.advance(10s);
    ASSERT_EQ(rig.takeSentOf<mqtt::Pingreq>().size(), 1u);
    // Other traffic is no answer to PINGREQ.
    rig.advance(2s);
    // At 12 s, with the PINGREQ sent at 10 s. If this message counted as the answer, the link
    // would live past 13 s. It must still stand at 12.999 s and be lost at 13 s.
    rig.receive(mqtt::Publish{"news", {}, 0, false, false, 0});
    rig.advance(999ms);
    EXPECT_TRUE(rig.events.losses.empty());
    rig.advance(1ms);
    ASSERT_EQ(rig.events.losses.size(), 1u);
    EXPECT_EQ(rig.events.losses[0].failure, Failure::pingTimeout);
    EXPECT_EQ(rig.link.closes, 1);
    EXPECT_EQ(rig.session.state(), mqtt::Session::State::waiting);

    // The same times with the PINGRESP delivered: at 13 s the deadline is gone and the link
    // stands.
    Rig answered;
    answered.connect();
    answered.advance(10s);
    answered.receive(mqtt::Pingresp{});
    answered.advance(3s);
    EXPECT_TRUE(answered.events.losses.empty());
}

// The wait for CONNACK has a deadline of its own. The clock does not move while the link opens, so
// 2 s after that is exactly the deadline.
TEST(MqttSession, NoConnackInTimeLosesTheLink) {
    auto options = defaults();
    options.connackTimeout = 2s;
    Rig rig(options);
    rig.openLink();
    rig.advance(2s);
    ASSERT_EQ(rig.events.losses.size(), 1u);
    EXPECT_EQ(rig.events.losses[0].failure, Failure::connackTimeout);
}

TEST(MqttBackoff, WaitsDoubleUpToTheLargestWithinTheJitter) {
    const mqtt::BackoffPolicy policy{100ms, 1600ms, 0.5};
    const long steps[] = {100, 200, 400, 800, 1600, 1600, 1600};
    std::set<long> firstWaits;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        mqtt::Backoff backoff(policy, seed);
        // Each call to next() stands for one more failure. The step doubles from 100 to 1600 and
        // stays there, and the jitter takes off up to half: the third wait lies between 200 and
        // 400 ms.
        for (std::size_t failure = 0; failure < std::size(steps); ++failure) {
            const long wait = static_cast<long>(backoff.next().count());
            EXPECT_GE(wait, steps[failure] / 2) << "seed " << seed << ", failure " << failure;
            EXPECT_LE(wait, steps[failure]) << "seed " << seed << ", failure " << failure;
        }
        // After a reset the next wait comes from the first step again, so none of the collected
        // waits may be over 100 ms.
        backoff.reset();
        firstWaits.insert(static_cast<long>(backoff.next().count()));
    }
    // Fifty seeds must give more than ten different first waits. If the seed had no effect the set
    // would hold a single value.
    EXPECT_GT(firstWaits.size(), 10u) << "clients that fail together spread out";
    EXPECT_LE(*firstWaits.rbegin(), 100);
}

TEST(MqttSession, FailedAttemptsBackOffAndAConnackResetsTheWait) {
    Rig rig;
    for (const long step : {100, 200, 400}) {
        // An attempt that fails goes from linkOpening() straight to linkFailed(), with no linkUp()
        // between them. It is reported as a loss, like a link that was up.
        rig.session.linkOpening();
        rig.session.linkFailed("refused");
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(rig.session.nextDeadline() - rig.now).count();
        EXPECT_GE(wait, step / 2);
        EXPECT_LE(wait, step);
        EXPECT_FALSE(rig.session.linkDue());
        rig.now = rig.session.nextDeadline();
    }
    EXPECT_EQ(rig.events.losses.size(), 3u);
    rig.connect();
    rig.session.linkDown(Failure::linkError, "test");
    // Without the reset this fourth loss would wait on the 800 ms step, which is at least 400 ms
    // even with the full jitter, so the bound of 100 ms tells the two apart.
    EXPECT_LE(rig.session.nextDeadline() - rig.now, 100ms) << "back to the first step";
}

// A broker that takes the connection and drops it at CONNECT (a TLS port
// reached without TLS does) is told apart from one that drops a link that
// was up; each loss says when the next attempt goes.
TEST(MqttSession, ALinkClosedBeforeConnackIsToldApartWithTheWaitBeforeTheNext) {
    // The link is up in all four cases; whether a CONNACK has come decides what is told. Before
    // it, both reported failures become closedBeforeConnack. After it, the reported failure is
    // passed on as it is.
    const struct {
        Failure reported;
        bool connected;
        Failure told;
    } cases[] = {
        {Failure::closedByBroker, false, Failure::closedBeforeConnack},
        {Failure::linkError, false, Failure::closedBeforeConnack},
        {Failure::closedByBroker, true, Failure::closedByBroker},
        {Failure::linkError, true, Failure::linkError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mqtt::describe(c.reported)) + (c.connected ? " after CONNACK" : " before CONNACK"));
        Rig rig;
        if (c.connected)
            rig.connect();
        else
            rig.openLink();
        rig.session.linkDown(c.reported, "");
        ASSERT_EQ(rig.events.losses.size(), 1u);
        EXPECT_EQ(rig.events.losses[0].failure, c.told);
        // The clock has not moved since the loss, so the wait in the report and the one worked out
        // from the deadline must be equal.
        EXPECT_EQ(rig.events.losses[0].retryIn, rig.session.nextDeadline() - rig.now);
        EXPECT_GT(rig.events.losses[0].retryIn, 0ms);
    }
}

// The code in the CONNACK decides. Codes 2, 4 and 5 would come back the same on each attempt, so
// the session stops. Code 3 can pass, so the session waits and tries again. In both cases the
// session closes the link itself.
TEST(MqttSession, ARefusalForCredentialsStopsButAnUnavailableBrokerIsTriedAgain) {
    const struct {
        std::uint8_t code;
        bool stops;
        const char* text;
    } cases[] = {
        {5, true, "CONNACK 5 (not authorized"},
        {4, true, "CONNACK 4 (bad user name or password)"},
        {2, true, "CONNACK 2 (the broker rejected the client id)"},
        {3, false, "CONNACK 3 (the broker is unavailable)"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.openLink();
        rig.receive(mqtt::Connack{false, c.code});
        const auto& reports = c.stops ? rig.events.stops : rig.events.losses;
        ASSERT_EQ(reports.size(), 1u) << "code " << int(c.code);
        EXPECT_EQ(reports[0].failure, Failure::refused);
        // The expected text is searched for as a part of the message, so the entry for code 5 can
        // leave its bracket open and let the message go on.
        EXPECT_NE(reports[0].text().find(c.text), std::string::npos) << reports[0].text();
        EXPECT_EQ(rig.session.state(), c.stops ? mqtt::Session::State::stopped : mqtt::Session::State::waiting) << "code " << int(c.code);
        EXPECT_EQ(rig.link.closes, 1);
    }
}

// Three links in a row, each closed by the broker 1 s after it came up. The third close does not
// stop the session yet: it waits for the next link, since only a broker that still answers points
// to another client with the same id.
TEST(MqttSession, BeingKnockedOffAgainAndAgainStopsTheSession) {
    Rig rig;
    for (int round = 1; round <= 2; ++round) {
        rig.connect();
        rig.now += 1s;
        rig.dropAndWait(Failure::closedByBroker);
        EXPECT_TRUE(rig.events.stops.empty()) << "round " << round;
    }
    rig.connect();
    rig.now += 1s;
    rig.dropAndWait(Failure::closedByBroker);
    // Clears the CONNECT packets of the three rounds, so the check below sees only what the fourth
    // link brings.
    rig.takeSent();
    // The broker takes the next link: the id is not taken back.
    rig.openLink();
    ASSERT_EQ(rig.events.stops.size(), 1u);
    EXPECT_EQ(rig.events.stops[0].failure, Failure::clientIdInUse);
    EXPECT_NE(rig.events.stops[0].text().find("\"desk-A\""), std::string::npos) << rig.events.stops[0].text();
    // The session stops before it writes CONNECT. Sending it would knock the other client off in
    // turn, and the two would go on taking the id from each other.
    EXPECT_TRUE(rig.takeSentOf<mqtt::Connect>().empty());
    EXPECT_FALSE(rig.session.linkDue());
}

// A cluster electing new leaders closes a link whose publication it cannot
// store in time, again on the next node and the next: not another client
// with our id, which knocks us off whether we publish or not. The message
// goes again each time and the session keeps trying.
TEST(MqttSession, ABrokerThatClosesTheLinkOverAPublicationIsNoKnockOff) {
    Rig rig;
    rig.connect();
    ASSERT_TRUE(rig.session.publish("kvos-test/t", {'x'}, 1));
    // Five closes are more than the three that stop the session in the test before. The
    // unacknowledged message is what keeps them from counting.
    for (int round = 0; round < 5; ++round) {
        rig.now += 4s;
        rig.dropAndWait(Failure::closedByBroker);
        rig.connect(true);
    }
    EXPECT_TRUE(rig.events.stops.empty());
    EXPECT_EQ(rig.session.unacknowledged(), 1u);
    // Once it is acknowledged, being knocked off counts again.
    rig.receive(mqtt::Puback{rig.takeSentOf<mqtt::Publish>().back().packetId});
    for (int round = 1; round <= 3; ++round) {
        rig.now += 1s;
        rig.dropAndWait(Failure::closedByBroker);
        // After the third close the link stays down, so the openLink() below is the attempt at
        // which the session stops.
        if (round < 3) rig.connect(true);
    }
    rig.openLink();
    ASSERT_EQ(rig.events.stops.size(), 1u);
    EXPECT_EQ(rig.events.stops[0].failure, Failure::clientIdInUse);
}

TEST(MqttSession, ABrokerThatRestartsNowAndThenIsNoKnockOff) {
    Rig rig;
    for (int restart = 0; restart < 6; ++restart) {
        rig.connect(true);
        // The links live 11 s here and not 1 s. Six closes by the broker then do not add up to a
        // knock-off, though three young ones do.
        rig.now += 11s;
        rig.dropAndWait(Failure::closedByBroker);
    }
    EXPECT_TRUE(rig.events.stops.empty());
    EXPECT_EQ(rig.events.losses.size(), 6u);
}

// A broker killed soon after its restarts closes young links too, and then
// nothing listens: the attempt after the close fails, so it was the broker
// that went, not another client with our id, and the count starts again.
TEST(MqttSession, ABrokerThatDiesIsNoKnockOff) {
    Rig rig;
    for (int round = 1; round <= 3; ++round) {
        rig.connect();
        rig.now += 1s;
        rig.dropAndWait(Failure::closedByBroker);
    }
    EXPECT_TRUE(rig.events.stops.empty()) << "a close alone does not tell who closed";
    rig.session.linkOpening();
    // The failed attempt clears the count of young links. The two closes below make five in all
    // but only two since then, so the connect() after them must go through.
    rig.session.linkFailed("refused");
    rig.now = rig.session.nextDeadline();
    EXPECT_TRUE(rig.events.stops.empty());
    for (int round = 1; round <= 2; ++round) {
        rig.connect();
        rig.now += 1s;
        rig.dropAndWait(Failure::closedByBroker);
    }
    rig.connect();
    EXPECT_TRUE(rig.events.stops.empty()) << "two knock-offs since the broker came back";
}

TEST(MqttSession, ALostSessionIsReportedAndItsSubscriptionsMadeAgain) {
    Rig rig;
    rig.connect(false);
    const auto id = rig.session.subscribe({{"desks/+/in", 1}});
    ASSERT_TRUE(id);
    rig.receive(mqtt::Suback{*id, {1}});
    EXPECT_EQ(rig.events.sessionsLost, 0) << "the first connection has no session to lose";
    // Takes out the first SUBSCRIBE, so that the checks below see only those made again.
    rig.takeSent();

    rig.dropAndWait();
    rig.connect(true);
    // The session-present flag in the CONNACK decides: when it is set the granted filters are not
    // asked for again, and when it is clear the loss is reported and they are.
    EXPECT_TRUE(rig.takeSentOf<mqtt::Subscribe>().empty()) << "the broker kept them";
    EXPECT_EQ(rig.events.sessionsLost, 0);

    rig.dropAndWait();
    rig.connect(false);
    EXPECT_EQ(rig.events.sessionsLost, 1);
    const auto again = rig.takeSentOf<mqtt::Subscribe>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].filters, (std::vector<mqtt::TopicFilter>{{"desks/+/in", 1}}));
    EXPECT_EQ(rig.events.connects, (std::vector<bool>{false, true, false}));
}

// A refused filter comes back as 0x80 among granted ones; a client that
// took the SUBACK as a grant would be connected and hear nothing.
TEST(MqttSession, ARefusedSubscriptionStopsTheSessionNamingTheFilter) {
    Rig rig;
    rig.connect();
    const auto id = rig.session.subscribe({{"desks/a/in/+", 1}, {"desks/+/presence", 1}});
    // The codes answer the filters by position: the first is granted and the second refused, so
    // only the second may be named. The grant of the first is not reported either, because the
    // SUBACK as a whole has failed.
    rig.receive(mqtt::Suback{*id, {1, mqtt::subscriptionRefused}});
    ASSERT_EQ(rig.events.stops.size(), 1u);
    EXPECT_EQ(rig.events.stops[0].failure, Failure::subscriptionRefused);
    EXPECT_EQ(rig.events.stops[0].text(), "the broker refused a subscription: \"desks/+/presence\"");
    EXPECT_TRUE(rig.events.granted.empty());
    EXPECT_EQ(rig.link.closes, 1);
    EXPECT_FALSE(rig.session.linkDue());
}

// Granted on the first link, refused when made again for a broker that lost
// the session: that link is of no use, the next one asks again.
TEST(MqttSession, ASubscriptionRefusedWhenMadeAgainLosesTheLinkAndIsAskedAgain) {
    Rig rig;
    rig.connect();
    const auto id = rig.session.subscribe({{"desks/a/in/+", 1}});
    rig.receive(mqtt::Suback{*id, {1}});
    rig.dropAndWait();
    rig.connect(false);
    const auto again = rig.takeSentOf<mqtt::Subscribe>();
    // The first SUBSCRIBE was not taken out, so the list holds it and the one made again. back()
    // is the one that now awaits its SUBACK.
    ASSERT_EQ(again.size(), 2u);
    rig.receive(mqtt::Suback{again.back().packetId, {mqtt::subscriptionRefused}});
    EXPECT_TRUE(rig.events.stops.empty());
    // The first loss is the link dropped by the test, the second comes from the refusal.
    ASSERT_EQ(rig.events.losses.size(), 2u);
    EXPECT_EQ(rig.events.losses[1].text(), "the broker refused a subscription: \"desks/a/in/+\"");

    // Each CONNACK is taken, so only the back-off keeps the refusals from
    // coming four times a second: it grows while they stand.
    std::vector<std::chrono::milliseconds> waits{
        std::chrono::duration_cast<std::chrono::milliseconds>(rig.session.nextDeadline() - rig.now)};
    // A filter still pending holds back the reset that a CONNACK otherwise brings. The steps
    // therefore go on through 200 and 400 to 800 ms, and the fourth wait is at least 400 ms even
    // with the full jitter.
    for (int refusal = 2; refusal <= 4; ++refusal) {
        rig.now = rig.session.nextDeadline();
        rig.connect(true);
        const auto pending = rig.takeSentOf<mqtt::Subscribe>();
        ASSERT_EQ(pending.size(), 1u) << "pending still, though the broker holds a session";
        rig.receive(mqtt::Suback{pending[0].packetId, {mqtt::subscriptionRefused}});
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(rig.session.nextDeadline() - rig.now));
    }
    EXPECT_LE(waits[0], 100ms);
    EXPECT_GE(waits[3], 400ms) << "the fourth refusal in a row waits as a fourth failed attempt";

    rig.now = rig.session.nextDeadline();
    rig.connect(true);
    // The code 0 grants a lower level than the 1 asked for, but it is a grant, so the filter is no
    // longer pending.
    rig.receive(mqtt::Suback{rig.takeSentOf<mqtt::Subscribe>().at(0).packetId, {0}});
    EXPECT_EQ(rig.events.granted.size(), 2u);
    EXPECT_TRUE(rig.session.isConnected());
    EXPECT_TRUE(rig.events.stops.empty());
    rig.session.linkDown(Failure::linkError, "test");
    EXPECT_LE(rig.session.nextDeadline() - rig.now, 100ms) << "granted, the back-off starts again";
}

TEST(MqttSession, ASubackWithoutACodeForEachFilterBreaksTheProtocol) {
    Rig rig;
    rig.connect();
    const auto id = rig.session.subscribe({{"a", 1}, {"b", 1}});
    // Two filters and one code: it cannot be told which answer is missing, so nothing is reported
    // as granted and the link is lost.
    rig.receive(mqtt::Suback{*id, {1}});
    ASSERT_EQ(rig.events.losses.size(), 1u);
    EXPECT_EQ(rig.events.losses[0].failure, Failure::protocolError);
    EXPECT_TRUE(rig.events.granted.empty());
}

// The broker has kept its session here, yet the SUBSCRIBE goes again because its SUBACK never
// came. Compare the granted filters above, which are not repeated in that case.
TEST(MqttSession, ASubscribeWithoutItsSubackGoesAgainWithItsId) {
    Rig rig;
    rig.connect();
    const auto id = rig.session.subscribe({{"a", 1}});
    rig.takeSent();
    rig.dropAndWait();
    rig.connect(true);
    const auto again = rig.takeSentOf<mqtt::Subscribe>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].packetId, *id);
}

TEST(MqttSession, IncomingQos1IsDeliveredAndAcknowledgedEachTime) {
    Rig rig;
    rig.connect();
    rig.takeSent();
    const mqtt::Publish first{"in", Bytes{'1'}, 1, false, false, 9};
    mqtt::Publish again = first;
    again.duplicate = true;
    // ids need not follow one another
    const mqtt::Publish later{"in", Bytes{'2'}, 1, false, false, 40000};
    // QoS 1 means at least once: the session hands the repeated message on with its duplicate flag
    // and leaves it to the receiver to tell. It acknowledges the repeat as well, since a broker
    // that missed the first PUBACK would otherwise send again.
    for (const auto& p : {first, again, later}) rig.receive(p);
    ASSERT_EQ(rig.events.messages.size(), 3u);
    EXPECT_TRUE(rig.events.messages[1].duplicate);
    EXPECT_EQ(rig.takeSentOf<mqtt::Puback>(), (std::vector<mqtt::Puback>{{9}, {9}, {40000}}));
}

TEST(MqttSession, ABrokerThatBreaksTheProtocolLosesTheLink) {
    auto options = defaults();
    // Low enough for a three-byte case: the length bytes 0x80, 0x10 stand for 16 * 128 = 2048,
    // which is past 1024. The packet is refused on its length alone, with no body received.
    options.maxIncomingPacket = 1024;
    const struct {
        const char* name;
        bool beforeConnack;
        Bytes bytes;
        Failure failure;
        const char* detail;
    } cases[] = {
        {"PUBLISH before CONNACK", true, mqtt::serialize(mqtt::Publish{"t", {}, 0, false, false, 0}), Failure::protocolError, "not CONNACK"},
        {"second CONNACK", false, mqtt::serialize(mqtt::Connack{false, 0}), Failure::protocolError, "never receives"},
        {"SUBSCRIBE to a client", false, mqtt::serialize(mqtt::Subscribe{1, {{"t", 0}}}), Failure::protocolError, "never receives"},
        {"packet past the limit", false, {0x30, 0x80, 0x10}, Failure::packetTooLarge, "exceeds the limit"},
        {"fifth length byte", false, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, Failure::protocolError, "malformed remaining length"},
        {"malformed PUBACK", false, {0x40, 1, 0}, Failure::protocolError, "truncated"},
        {"QoS 2 PUBLISH", false, mqtt::serialize(mqtt::Publish{"t", {}, 2, false, false, 5}), Failure::protocolError, "QoS 2"},
    };
    for (const auto& c : cases) {
        Rig rig(options);
        if (c.beforeConnack) rig.openLink();
        else rig.connect();
        // The bytes go in as they are and not through receive(), because serialize() does not
        // produce the malformed ones.
        rig.session.received(c.bytes);
        ASSERT_EQ(rig.events.losses.size(), 1u) << c.name;
        EXPECT_EQ(rig.events.losses[0].failure, c.failure) << c.name;
        EXPECT_NE(rig.events.losses[0].detail.find(c.detail), std::string::npos) << c.name << ": " << rig.events.losses[0].detail;
        EXPECT_EQ(rig.link.closes, 1) << c.name;
    }
}

// The calls throw before anything is written or kept. The second call has one good filter and one
// bad, and none of it may go out. The topic of 70000 bytes does not fit the two-byte length of an
// MQTT string, which ends at 65535.
TEST(MqttSession, QosTwoIsRefusedAtTheCall) {
    Rig rig;
    rig.connect();
    rig.takeSent();
    EXPECT_THROW(rig.session.publish("t", {}, 2), mqtt::EncodeError);
    EXPECT_THROW(rig.session.subscribe({{"a", 1}, {"b", 2}}), mqtt::EncodeError);
    EXPECT_THROW(rig.session.publish(std::string(70000, 't'), {}, 1), mqtt::EncodeError);
    EXPECT_TRUE(rig.takeSent().empty());
    EXPECT_EQ(rig.session.unacknowledged(), 0u);
}

TEST(MqttSession, DisconnectSaysSoAndStops) {
    Rig rig;
    rig.connect();
    rig.takeSent();
    // DISCONNECT has to be written before the link is closed. With it the broker drops the will
    // message instead of publishing it.
    rig.session.disconnect();
    EXPECT_EQ(rig.takeSentOf<mqtt::Disconnect>().size(), 1u);
    EXPECT_EQ(rig.link.closes, 1);
    EXPECT_FALSE(rig.session.linkDue());
    EXPECT_TRUE(rig.events.stops.empty()) << "a stop asked for is no failure";
}

}  // namespace

// A broker whose TCP waits for an acknowledgement before its next small
// write (Nagle's algorithm) gets one at once only when we write: every read
// that brings whole packets and makes us write nothing is answered before
// the link waits again, unless something else went out first.
TEST(MqttSession, AReadThatWritesNothingIsAnsweredOnTheAnswerTopic) {
    const mqtt::Publish answer{"answers", {}, 0, false, false, 0};
    const mqtt::Publish quiet{"in", Bytes{'q'}, 0, false, false, 0};
    const mqtt::Publish kept{"in", Bytes{'k'}, 1, false, false, 7};
    // Joins several packets into one run of bytes, as a single read from a socket can bring them.
    auto bytesOf = [](std::initializer_list<Packet> packets) {
        Bytes all;
        for (const Packet& packet : packets) {
            const Bytes one = mqtt::serialize(packet);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    };
    const Bytes halfOfKept = [&] { Bytes b = mqtt::serialize(kept); b.resize(b.size() / 2); return b; }();
    const struct {
        const char* what;
        Bytes read;
        std::vector<Packet> written;
    } cases[] = {
        {"the PUBACK of our publication", bytesOf({mqtt::Puback{1}}), {answer}},
        {"a QoS 0 publication", bytesOf({quiet}), {answer}},
        {"a PINGRESP", bytesOf({mqtt::Pingresp{}}), {answer}},
        {"a QoS 1 publication: its PUBACK answers", bytesOf({kept}), {mqtt::Puback{7}}},
        {"QoS 0 and QoS 1 in one read: one PUBACK", bytesOf({quiet, kept}), {mqtt::Puback{7}}},
        {"half a packet: nothing yet", halfOfKept, {}},
    };
    for (const auto& c : cases) {
        auto options = defaults();
        options.answerTopic = "answers";
        Rig rig(options);
        rig.connect();
        // The first id of a new session is 1, which is the id the PUBACK in the first case
        // answers.
        rig.session.publish("out", Bytes{'o'}, 1);
        rig.takeSent();
        rig.session.received(c.read);
        // Called after received() and before the link waits again. It looks at what the read
        // brought and at what was written since, so calling it earlier would answer too much or
        // too little.
        rig.session.answerSilentRead();
        // Compares the whole list, so an answer sent in addition to a PUBACK fails as well as a
        // missing one.
        EXPECT_EQ(rig.takeSent(), c.written) << c.what;
    }
    auto options = defaults();
    options.answerTopic = "answers";
    Rig handedOver(options);
    handedOver.connect();
    handedOver.takeSent();
    handedOver.receive(quiet);
    handedOver.session.publish("out", Bytes{'o'}, 0);
    handedOver.session.answerSilentRead();
    EXPECT_EQ(handedOver.takeSent(), (std::vector<Packet>{mqtt::Publish{"out", Bytes{'o'}, 0, false, false, 0}}))
        << "a publication after the read answers it";
    // The default options set no answer topic, and the same read then writes nothing.
    Rig unanswered;
    unanswered.connect();
    unanswered.takeSent();
    unanswered.receive(quiet);
    unanswered.session.answerSilentRead();
    EXPECT_TRUE(unanswered.takeSent().empty()) << "no answer topic, no answer";
}
