// The ordered stream between two desks on a fake clock and a fake broker:
// the sender's window and resends, the receiver's once-and-in-order
// delivery, the one duplicate a killed receiver may give, and both ends
// through a link that loses, repeats and reorders.

#include "bridge/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/topics.h"

using namespace kvos::bridge;
using namespace std::chrono_literals;

namespace {

struct Published {
    std::string topic;
    Envelope envelope;
};

// What a stream handed to the broker, decoded.
class FakeBroker {
public:
    // The function returned refers to this object, so the broker has to outlive the streams that
    // publish through it. A payload that does not decode fails the test and is not kept.
    Publish publisher() {
        return [this](const std::string& topic, const std::string& payload) {
            const DecodedEnvelope decoded = decodeEnvelope(payload);
            ASSERT_TRUE(decoded.envelope) << decoded.refusal;
            sent.push_back({topic, *decoded.envelope});
        };
    }
    std::vector<std::uint64_t> sequences() const {
        std::vector<std::uint64_t> numbers;
        for (const auto& p : sent) numbers.push_back(p.envelope.sequence);
        return numbers;
    }
    // Empties the list as it hands it over, so that a later check sees only what was published
    // since.
    std::vector<Published> take() { return std::exchange(sent, {}); }

    std::vector<Published> sent;
};

using Numbers = std::vector<std::uint64_t>;

// Epoch, sequence number and base are left at their defaults; the stream sets them when it accepts
// and publishes the envelope.
Envelope unitData(std::u16string text) {
    Envelope envelope;
    envelope.kind = EnvelopeKind::unitData;
    envelope.sourceTitle = u"Alpha";
    envelope.destinationTitle = u"Beta";
    envelope.text = std::move(text);
    return envelope;
}

Envelope acknowledgementOf(std::uint64_t epoch, std::uint64_t upTo, std::uint64_t taken = 0) {
    Envelope ack;
    ack.kind = EnvelopeKind::acknowledgement;
    ack.epoch = epoch;
    ack.sequence = upTo;
    ack.base = taken;
    return ack;
}

// What the far sender with journal epoch `epoch` publishes as entry `n`.
Envelope entry(std::uint64_t epoch, std::uint64_t n, std::uint64_t base = 1) {
    Envelope envelope = unitData(u"text " + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)));
    envelope.epoch = epoch;
    envelope.sequence = n;
    envelope.base = base;
    return envelope;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::path(::testing::TempDir()) / ("kvos_streams_" + std::string(test->name()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Called again for the same desk it reopens that desk's journal, which is how the tests play a
    // restart. The earlier one has to be closed first.
    std::unique_ptr<Journal> journal(const std::string& desk, std::uint64_t limit = 1 << 20) {
        return std::make_unique<Journal>(root_ / desk, limit);
    }

    // Time stands still unless a test moves it, so waits can be checked to the millisecond without
    // sleeping.
    StreamClock::time_point now{};
    std::filesystem::path root_;
};

class SenderTest : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        journalA = journal("deskA");
        settings.window = 3;
        makeSender();
    }
    void makeSender() { sender = std::make_unique<OutboundStream>(*journalA, "deskA", "deskB", broker.publisher(), settings); }
    void acceptTexts(int count) {
        for (int i = 0; i < count; ++i) ASSERT_EQ(sender->accept(unitData(u"t"), now), Acceptance::accepted);
    }
    void acknowledge(std::uint64_t upTo, std::uint64_t taken = 0) {
        sender->acknowledged(acknowledgementOf(journalA->epoch(), upTo, taken), now);
    }

    // Members are destroyed from the last to the first, so the sender goes before the journal and
    // the broker that it refers to.
    FakeBroker broker;
    StreamSettings settings;
    std::unique_ptr<Journal> journalA;
    std::unique_ptr<OutboundStream> sender;
};

class ReceiverTest : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        journalB = journal("deskB");
        makeReceiver();
    }
    void makeReceiver() {
        receiver = std::make_unique<InboundStream>(
            *journalB, "deskB", "deskA",
            [this](const Envelope& e) {
                if (refuseDelivery) return Handling::later;
                delivered.push_back(e.sequence);
                if (killInDelivery == e.sequence) throw std::runtime_error("killed in delivery");
                return takeInto ? (takeInto->push_back(e.sequence), Handling::taken) : Handling::done;
            },
            broker.publisher(), settings);
    }
    std::vector<std::uint64_t> acknowledgements() {
        Numbers numbers;
        for (const auto& p : broker.take()) {
            EXPECT_EQ(p.topic, acknowledgementTopic("deskA", "deskB"));
            EXPECT_EQ(p.envelope.kind, EnvelopeKind::acknowledgement);
            numbers.push_back(p.envelope.sequence);
        }
        return numbers;
    }
    void arrive(std::initializer_list<std::uint64_t> numbers, std::uint64_t base = 1) {
        for (const auto n : numbers) receiver->arrived(entry(epochA, n, base), now);
    }

    const std::uint64_t epochA = 4242;
    FakeBroker broker;
    StreamSettings settings;
    std::unique_ptr<Journal> journalB;
    std::unique_ptr<InboundStream> receiver;
    Numbers delivered;
    bool refuseDelivery = false;
    std::uint64_t killInDelivery = 0;
    // Where the deliveries go when they are taken rather than done at once.
    Numbers* takeInto = nullptr;
};

}  // namespace

TEST_F(SenderTest, PublishesInOrderWithinTheWindowAndMoreAsTheFarDeskAcknowledges) {
    sender->linkUp(now);
    acceptTexts(5);
    // All five are accepted and journalled, but with a window of 3 the entries 4 and 5 wait.
    ASSERT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
    for (const auto& p : broker.sent) {
        EXPECT_EQ(p.topic, streamTopic("deskB", "deskA"));
        EXPECT_EQ(p.envelope.epoch, journalA->epoch());
        EXPECT_EQ(p.envelope.base, 1u);
        EXPECT_EQ(p.envelope.text, u"t");
    }
    broker.take();
    acknowledge(2);
    // With 1 and 2 acknowledged the window covers 3 to 5. Entry 3 is already on its way and is not
    // sent again, so 4 and 5 go out.
    EXPECT_EQ(broker.sequences(), (Numbers{4, 5}));
    EXPECT_EQ(broker.sent[0].envelope.base, 3u);  // what is held now, not when journalled
    EXPECT_EQ(sender->unacknowledged(), 3u);
    EXPECT_EQ(sender->nextSequence(), 6u);
}

TEST_F(SenderTest, KeepsWhileTheLinkIsDownAndResendsEverythingUnacknowledgedOnReconnect) {
    // The link has not come up yet: accepting needs the journal alone, and publishing waits.
    acceptTexts(2);
    EXPECT_TRUE(broker.sent.empty());
    sender->linkUp(now);
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2}));
    broker.take();
    sender->linkDown();
    acceptTexts(1);
    EXPECT_TRUE(broker.sent.empty());
    sender->linkUp(now);
    // 1 and 2 were published before the link went down, but nobody acknowledged them. The sender
    // can't know whether they arrived, so it starts from the oldest once more.
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
}

TEST_F(SenderTest, ResendsWhenTheOldestWaitedTooLongWithoutProgress) {
    sender->linkUp(now);
    acceptTexts(4);
    broker.take();
    // One millisecond short of the wait, to pin down the moment at which a resend falls due.
    now += settings.resendAfter - 1ms;
    sender->tick(now);
    EXPECT_TRUE(broker.sent.empty());
    acknowledge(1);  // progress: the wait starts again
    broker.take();
    now += settings.resendAfter - 1ms;
    sender->tick(now);
    EXPECT_TRUE(broker.sent.empty());
    now += 1ms;
    sender->tick(now);
    // The whole window is sent again, not just the oldest entry. 4 is among them because the
    // acknowledgement of 1 let it out.
    EXPECT_EQ(broker.sequences(), (Numbers{2, 3, 4}));
}

TEST_F(SenderTest, NothingGoesAgainOnTheTimerToAFarDeskKnownOfflineButOnANewLinkOrWhenAsked) {
    sender->linkUp(now);
    acceptTexts(3);
    broker.take();
    sender->farDeskOffline(true, now);
    for (int i = 0; i < 4; ++i) {
        now += settings.resendAfter;
        sender->tick(now);
    }
    EXPECT_TRUE(broker.sent.empty());
    acknowledge(0);  // asked
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
    broker.take();
    sender->linkDown();
    sender->linkUp(now);
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
    broker.take();

    now += settings.resendAfter;
    sender->farDeskOffline(false, now);  // back: it gets the wait anew
    now += settings.resendAfter - 1ms;
    sender->tick(now);
    EXPECT_TRUE(broker.sent.empty());
    now += 1ms;
    sender->tick(now);
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
}

TEST_F(SenderTest, AnAcknowledgementThatAcknowledgesNothingNewAsksAgainAtMostSoOften) {
    sender->linkUp(now);
    acceptTexts(2);
    acknowledge(1);
    broker.take();
    // The same number a second time is how a receiver says that the next entry is missing, so 2 is
    // sent again at once instead of after resendAfter.
    acknowledge(1);
    EXPECT_EQ(broker.sequences(), (Numbers{2}));
    broker.take();
    // Repeats that come sooner than askAgainAfter are passed over, or each one would set off
    // another resend of the window.
    now += settings.askAgainAfter - 1ms;
    acknowledge(1);
    EXPECT_TRUE(broker.sent.empty());
    now += 1ms;
    // A number below the mark counts as nothing new, just as an equal one does, and leaves the
    // mark where it is.
    acknowledge(0);
    EXPECT_EQ(broker.sequences(), (Numbers{2}));
}

// A text the far desk took waits there for its window: the window of
// entries in flight runs on past it, the journal keeps it until delivered,
// and only a far bridge that lost what it took has it sent again.
TEST_F(SenderTest, TheWindowRunsOnPastWhatTheFarDeskTookAndKeepsItUntilDelivered) {
    sender->linkUp(now);
    acceptTexts(5);
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
    broker.take();
    acknowledge(0, 3);
    EXPECT_EQ(broker.sequences(), (Numbers{4, 5}));
    broker.take();
    acknowledge(0, 5);
    acknowledge(0, 5);  // nothing new, but nothing out that it lacks
    now += settings.resendAfter;
    sender->tick(now);
    EXPECT_TRUE(broker.sent.empty());
    EXPECT_EQ(sender->unacknowledged(), 5u);
    acknowledge(2, 5);
    EXPECT_EQ(sender->unacknowledged(), 3u);
    EXPECT_TRUE(broker.sent.empty());
    sender->farRestarted(now);
    EXPECT_EQ(broker.sequences(), (Numbers{3, 4, 5}));
    broker.take();
    acknowledge(2, 2);  // the new run has taken none of them yet
    EXPECT_TRUE(broker.sent.empty());
    acknowledge(2, 2);  // asks for the rest
    EXPECT_EQ(broker.sequences(), (Numbers{3, 4, 5}));
}

TEST_F(SenderTest, AcknowledgementsOfAnotherEpochAreIgnored) {
    sender->linkUp(now);
    acceptTexts(2);
    broker.take();
    // Numbers of another epoch belong to another journal. Taking them would drop entries 1 and 2
    // although nobody received them.
    sender->acknowledged(acknowledgementOf(journalA->epoch() + 1, 2), now);
    // This one has the right epoch and number but is a text, not an acknowledgement, so its kind
    // rules it out.
    sender->acknowledged(entry(journalA->epoch(), 2), now);
    EXPECT_EQ(sender->unacknowledged(), 2u);
    EXPECT_TRUE(broker.sent.empty());
}

TEST_F(SenderTest, RefusesATextTooLongOrAJournalFull) {
    // The limit counts bytes of UTF-8, not characters. The euro sign takes 3, so two of them fit
    // into 6 and the added exclamation mark makes 7.
    settings.maxTextBytes = 6;
    makeSender();
    sender->linkUp(now);
    EXPECT_EQ(sender->accept(unitData(u"\u20ac\u20ac"), now), Acceptance::accepted);  // 6 bytes of UTF-8
    EXPECT_EQ(sender->accept(unitData(u"\u20ac\u20ac!"), now), Acceptance::tooLong);
    // The refused text took no number; a gap here would leave the receiver waiting for an entry
    // that does not exist.
    EXPECT_EQ(sender->nextSequence(), 2u);

    journalA.reset();
    std::filesystem::remove_all(root_ / "deskA");
    journalA = journal("deskA", 4096);
    // Raised well above the texts used below, so that the full journal is what refuses and not the
    // length.
    settings.maxTextBytes = 1 << 20;
    makeSender();
    Acceptance last = Acceptance::accepted;
    int accepted = 0;
    while ((last = sender->accept(unitData(std::u16string(300, u'x')), now)) == Acceptance::accepted) ++accepted;
    EXPECT_EQ(last, Acceptance::journalFull);
    EXPECT_GT(accepted, 5);
    EXPECT_EQ(sender->nextSequence(), static_cast<std::uint64_t>(accepted + 1));
}

TEST_F(SenderTest, AfterARestartTheJournalIsSentAgainAndNumberingGoesOn) {
    sender->linkUp(now);
    acceptTexts(3);
    acknowledge(1);
    // The sender refers to the journal, so it goes first.
    sender.reset();
    journalA.reset();
    broker.take();

    journalA = journal("deskA");
    makeSender();
    sender->linkUp(now);
    // The reopened journal still knows that 1 was acknowledged, so sending begins at 2.
    EXPECT_EQ(broker.sequences(), (Numbers{2, 3}));
    acceptTexts(1);
    // The new entry gets 4, and 2 to 4 just fill the window of 3.
    EXPECT_EQ(broker.sequences(), (Numbers{2, 3, 4}));
}

TEST_F(ReceiverTest, DeliversInOrderAndAcknowledgesOnlyAfterDeliveryIsJournalled) {
    receiver = std::make_unique<InboundStream>(
        *journalB, "deskB", "deskA", [this](const Envelope& e) { return delivered.push_back(e.sequence), Handling::done; },
        [this](const std::string&, const std::string& payload) {
            const auto ack = decodeEnvelope(payload).envelope;
            ASSERT_TRUE(ack);
            ASSERT_FALSE(delivered.empty());
            EXPECT_EQ(ack->sequence, delivered.back());
            EXPECT_EQ(journalB->delivered("deskA"), (DeliveredMark{epochA, ack->sequence}));
            broker.sent.push_back({"", *ack});
        },
        settings);
    arrive({1, 2, 3});
    EXPECT_EQ(delivered, (Numbers{1, 2, 3}));
    EXPECT_EQ(broker.sequences(), (Numbers{1, 2, 3}));
    EXPECT_EQ(receiver->lastDelivered(), 3u);
}

TEST_F(ReceiverTest, ADuplicateIsAcknowledgedAgainAndDropped) {
    arrive({1, 2});
    acknowledgements();
    arrive({1, 2});
    EXPECT_EQ(delivered, (Numbers{1, 2}));
    // Each duplicate is answered with the highest number delivered, not its own. The first
    // acknowledgement may have been lost, and without an answer the sender would go on resending.
    EXPECT_EQ(acknowledgements(), (Numbers{2, 2}));
}

TEST_F(ReceiverTest, AGapHoldsLaterOnesAndAsksAgainForTheMissing) {
    // 3 is held and makes the receiver ask for 2 by repeating 1. 4 is held too, but comes too soon
    // after that to ask again.
    arrive({1, 3, 4});
    EXPECT_EQ(delivered, (Numbers{1}));
    EXPECT_EQ(receiver->held(), 2u);
    EXPECT_EQ(acknowledgements(), (Numbers{1, 1}));  // delivered 1, then asked for 2
    now += settings.askAgainAfter - 1ms;
    receiver->tick(now);
    EXPECT_TRUE(acknowledgements().empty());
    now += 1ms;
    receiver->tick(now);
    EXPECT_EQ(acknowledgements(), (Numbers{1}));
    arrive({2});
    // Filling the gap releases the held 3 and 4 within the same call, so one acknowledgement of 4
    // covers all three.
    EXPECT_EQ(delivered, (Numbers{1, 2, 3, 4}));
    EXPECT_EQ(acknowledgements(), (Numbers{4}));
    EXPECT_EQ(receiver->held(), 0u);
}

TEST_F(ReceiverTest, EnvelopesThatCameTogetherAreAcknowledgedOnceByTheHighestDelivered) {
    // Gives one round to the receiver and returns the acknowledgements it caused, at most one for
    // each round below.
    auto together = [this](std::initializer_list<std::uint64_t> numbers) {
        std::vector<Envelope> envelopes;
        for (const auto n : numbers) envelopes.push_back(entry(epochA, n));
        receiver->arrivedTogether(std::move(envelopes), now);
        return acknowledgements();
    };
    EXPECT_EQ(together({1, 2, 3}), (Numbers{3}));
    EXPECT_EQ(journalB->delivered("deskA").sequence, 3u);
    EXPECT_EQ(together({3, 5, 4}), (Numbers{5}));  // a gap filled within the round asks for nothing
    EXPECT_EQ(together({7}), (Numbers{5}));         // nothing new: asked for 6
    EXPECT_EQ(together({9, 6}), (Numbers{7}));      // 8 is missing, but asked for so short a time ago
    now += settings.askAgainAfter;
    // 9 is held already and brings nothing new, but askAgainAfter has passed, so repeating 7 asks
    // for 8 once more.
    EXPECT_EQ(together({9}), (Numbers{7}));
    EXPECT_EQ(delivered, (Numbers{1, 2, 3, 4, 5, 6, 7}));
}

// The far desk's window must not wait for the end of a long round (a batch
// of texts delivered one after the other) before it may send on.
TEST_F(ReceiverTest, ALongRoundIsAcknowledgedEveryQuarterWindowOnTheWay) {
    const std::uint64_t quarter = settings.window / 4, last = 2 * quarter + 3;
    std::vector<Envelope> round;
    for (std::uint64_t n = 1; n <= last; ++n) round.push_back(entry(epochA, n));
    receiver->arrivedTogether(std::move(round), now);
    EXPECT_EQ(acknowledgements(), (Numbers{quarter, 2 * quarter, last}));
}

TEST_F(ReceiverTest, ADeliveryNotDoneIsTriedAgainOnTheNextTickAndHoldsWhatFollows) {
    // A refused delivery is neither journalled nor acknowledged. 2 has to wait behind 1 even
    // though it arrived whole.
    refuseDelivery = true;
    arrive({1, 2});
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(acknowledgements().empty());
    refuseDelivery = false;
    // The time has not moved: a delivery not done is tried on the next tick without a wait.
    receiver->tick(now);
    EXPECT_EQ(delivered, (Numbers{1, 2}));
    EXPECT_EQ(acknowledgements(), (Numbers{2}));
}

TEST_F(ReceiverTest, NothingFarBeyondTheNextExpectedIsHeld) {
    // With 1 expected next and a limit of 4, numbers 1 to 4 are within reach. 4 is held and 5
    // dropped, to be brought again by the sender's resend.
    settings.holdLimit = 4;
    makeReceiver();
    arrive({4, 5});
    EXPECT_EQ(receiver->held(), 1u);
    arrive({1, 2, 3});
    EXPECT_EQ(delivered, (Numbers{1, 2, 3, 4}));
}

TEST_F(ReceiverTest, BeyondItsBytesAStreamDropsWhatComesOutOfOrderAsksForItAgainAndStillTakesTheNext) {
    const auto heavy = [this](std::uint64_t n, std::size_t characters) {
        Envelope envelope = entry(epochA, n);
        envelope.text.assign(characters, u'x');
        return envelope;
    };
    settings.holdBytes = 4096;  // two texts of 1,000 characters and their titles, in UTF-16
    makeReceiver();
    std::size_t dropped = 0;
    for (std::uint64_t n = 2; n <= 151; ++n) dropped += receiver->arrived(heavy(n, 1000), now);
    EXPECT_EQ(receiver->held(), 2u);
    EXPECT_LE(receiver->heldBytes(), settings.holdBytes);
    EXPECT_EQ(dropped, 148u);
    EXPECT_EQ(acknowledgements(), (Numbers{0}));  // asked for the missing, once

    EXPECT_EQ(receiver->arrived(heavy(1, 10000), now), 0u);  // the next expected, past the bound alone
    EXPECT_EQ(delivered, (Numbers{1, 2, 3}));
    EXPECT_EQ(receiver->heldBytes(), 0u);
    EXPECT_EQ(acknowledgements(), (Numbers{3}));
    now += settings.askAgainAfter;
    receiver->tick(now);
    EXPECT_EQ(acknowledgements(), (Numbers{3}));  // nothing held, yet what was dropped is missing

    for (std::uint64_t n = 4; n <= 151; ++n) receiver->arrived(heavy(n, 1000), now);
    EXPECT_EQ(delivered.size(), 151u);
    EXPECT_EQ(delivered.back(), 151u);
    acknowledgements();
    now += settings.askAgainAfter;
    receiver->tick(now);
    EXPECT_TRUE(acknowledgements().empty());
}

TEST_F(ReceiverTest, AStreamStartsAtTheSendersBaseAndANewEpochStartsAgain) {
    // Base 7 says that the sender holds nothing older. A receiver without a mark starts there,
    // since waiting for 1 to 6 would hold up the stream for good.
    arrive({7, 8}, 7);  // the far desk's earlier entries were acknowledged long ago
    EXPECT_EQ(delivered, (Numbers{7, 8}));
    // Base 11 moves the next expected number from 9 to 11. 12 still has to be held, because 11
    // exists and has not arrived.
    receiver->arrived(entry(epochA, 12, 11), now);  // 9 and 10 were acknowledged by this desk's former journal
    EXPECT_EQ(delivered, (Numbers{7, 8}));
    receiver->arrived(entry(epochA, 11, 11), now);
    EXPECT_EQ(delivered, (Numbers{7, 8, 11, 12}));
    delivered.clear();
    // Under the new epoch 1 is no duplicate, although far higher numbers were delivered before.
    // The mark takes on the new epoch along with the number.
    receiver->arrived(entry(epochA + 1, 1, 1), now);  // the far journal made afresh
    EXPECT_EQ(delivered, (Numbers{1}));
    EXPECT_EQ(journalB->delivered("deskA"), (DeliveredMark{epochA + 1, 1}));
}

TEST_F(ReceiverTest, AReceiverKilledInDeliveryGivesThatOneTextAgainAndNoOther) {
    killInDelivery = 3;
    // The exception leaves the loop in arrive, so 4 does not reach the receiver before the kill.
    EXPECT_THROW(arrive({1, 2, 3, 4}), std::runtime_error);
    EXPECT_EQ(acknowledgements(), (Numbers{1, 2}));
    // The mark stays at 2 because 3 was delivered but not recorded. This is the gap through which
    // one text may come twice.
    EXPECT_EQ(journalB->delivered("deskA").sequence, 2u);
    receiver.reset();
    journalB.reset();

    journalB = journal("deskB");
    killInDelivery = 0;
    makeReceiver();
    arrive({1, 2, 3, 4, 5});  // the far desk sends everything unacknowledged again
    // After the restart 1 and 2 are dropped by the mark, 3 is given a second time, and 4 and 5
    // follow once.
    EXPECT_EQ(delivered, (Numbers{1, 2, 3, 3, 4, 5}));
}

// Two bridges of one desk id on two desktops, each with its own journal,
// take the broker from each other in turn: what either one sends again
// after its turn is a duplicate of its own stream, also across a restart
// of the receiving bridge, and each text is delivered once.
TEST_F(StreamTest, TwoBridgesOfOneDeskIdTakingTurnsHaveEachTextDeliveredOnce) {
    auto first = journal("deskA-first"), second = journal("deskA-second"), journalB = journal("deskB");
    FakeBroker toB, toA;
    std::vector<std::u16string> delivered;
    auto makeReceiver = [&] {
        return std::make_unique<InboundStream>(
            *journalB, "deskB", "deskA", [&](const Envelope& e) { return delivered.push_back(e.text), Handling::done; },
            toA.publisher(), StreamSettings{});
    };
    auto receiver = makeReceiver();
    OutboundStream fromFirst(*first, "deskA", "deskB", toB.publisher()), fromSecond(*second, "deskA", "deskB", toB.publisher());
    auto carryToB = [&] {
        for (auto& p : toB.take()) receiver->arrived(std::move(p.envelope), now);
    };
    // The acknowledgements go to whichever bridge holds the link.
    auto acknowledgeTo = [&](OutboundStream& holder) {
        for (const auto& p : toA.take()) holder.acknowledged(p.envelope, now);
    };

    fromFirst.linkUp(now);
    fromFirst.accept(unitData(u"first 1"), now);
    fromFirst.accept(unitData(u"first 2"), now);
    carryToB();
    fromFirst.linkDown();
    fromSecond.linkUp(now);
    acknowledgeTo(fromSecond);  // the first one's, lost on the second
    fromSecond.accept(unitData(u"second 1"), now);
    carryToB();
    acknowledgeTo(fromSecond);
    EXPECT_EQ(fromSecond.unacknowledged(), 0u);

    receiver.reset();
    journalB.reset();
    journalB = journal("deskB");
    receiver = makeReceiver();

    fromSecond.linkDown();
    fromFirst.linkUp(now);  // sends both again
    carryToB();
    acknowledgeTo(fromFirst);
    EXPECT_EQ(fromFirst.unacknowledged(), 0u);
    fromFirst.accept(unitData(u"first 3"), now);
    carryToB();
    EXPECT_EQ(delivered, (std::vector<std::u16string>{u"first 1", u"first 2", u"second 1", u"first 3"}));
}

// Texts taken into delivery are done with in any order (each window's in
// its own); the mark waits for the lowest, those beyond it are journalled
// with it, and after a kill only the one still in delivery comes again.
TEST_F(ReceiverTest, ATextInDeliveryHoldsUpTheMarkButNoOtherAndOnlyItComesAgainAfterAKill) {
    Numbers taken;
    takeInto = &taken;
    auto acknowledged = [this] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const auto& p : broker.take()) pairs.emplace_back(p.envelope.sequence, p.envelope.base);
        return pairs;
    };
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    arrive({1, 2, 3, 4});
    EXPECT_EQ(taken, (Numbers{1, 2, 3, 4}));
    EXPECT_EQ(acknowledged(), (Pairs{{0, 1}, {0, 2}, {0, 3}, {0, 4}}));  // none delivered, each taken
    receiver->finished(epochA, 2);
    receiver->finished(epochA, 4);
    receiver->finished(epochA + 1, 1);  // of a stream since replaced
    EXPECT_EQ(journalB->delivered("deskA"), (DeliveredMark{epochA, 0, {2, 4}}));
    EXPECT_TRUE(acknowledged().empty());  // owed, to the next tick
    receiver->tick(now);
    EXPECT_EQ(acknowledged(), (Pairs{{0, 4}}));
    receiver->finished(epochA, 1);
    EXPECT_EQ(journalB->delivered("deskA"), (DeliveredMark{epochA, 2, {4}}));
    receiver->tick(now);
    EXPECT_EQ(acknowledged(), (Pairs{{2, 4}}));
    arrive({3, 4});  // duplicates of what is in delivery or delivered
    EXPECT_EQ(taken, (Numbers{1, 2, 3, 4}));

    receiver.reset();  // killed with 3 in delivery
    journalB.reset();
    journalB = journal("deskB");
    takeInto = nullptr;
    delivered.clear();
    makeReceiver();
    arrive({3, 4, 5});
    EXPECT_EQ(delivered, (Numbers{3, 5}));
    EXPECT_EQ(journalB->delivered("deskA"), (DeliveredMark{epochA, 5}));
}

// The far desk publishes up to its window beyond the highest taken, and this
// end holds nothing beyond holdLimit of the mark: taking more than that
// ahead of the mark would have the far desk send what is dropped here.
// A text taken into delivery while one bridge of the far desk's id had its
// turn, and done with after the other took over: its own journal's mark
// keeps it, so that bridge's resend on its next turn is a duplicate.
TEST_F(ReceiverTest, ATextDoneWithAfterTheOtherBridgeOfItsDeskTookOverIsNotGivenAgainOnItsNextTurn) {
    Numbers taken;
    takeInto = &taken;
    arrive({1, 2});
    receiver->finished(epochA, 1);
    receiver->arrived(entry(epochA + 1, 1, 1), now);  // the other bridge's turn
    receiver->finished(epochA, 2);                    // the first bridge's text, done with now
    receiver->finished(epochA + 1, 1);
    takeInto = nullptr;
    delivered.clear();
    arrive({1, 2, 3});  // the first bridge's turn again: it sends all it holds
    EXPECT_EQ(delivered, (Numbers{3}));
}

TEST_F(ReceiverTest, WhatIsTakenRunsAheadOfTheMarkNoFurtherThanTheFarDeskMayPublishAndBeHeld) {
    settings.window = 2;
    settings.holdLimit = 5;
    makeReceiver();
    Numbers taken;
    takeInto = &taken;
    arrive({1, 2, 3, 4, 5});
    EXPECT_EQ(taken, (Numbers{1, 2, 3}));
    EXPECT_EQ(receiver->held(), 2u);
    receiver->finished(epochA, 2);  // beyond the mark: it stays where it is
    EXPECT_EQ(taken, (Numbers{1, 2, 3}));
    receiver->finished(epochA, 1);
    EXPECT_EQ(taken, (Numbers{1, 2, 3, 4, 5}));
}

TEST_F(StreamTest, ALostAcknowledgementIsMadeGoodByTheResendAndByANewLink) {
    auto journalA = journal("deskA"), journalB = journal("deskB");
    FakeBroker toB, toA;
    StreamSettings settings;
    Numbers delivered;
    OutboundStream sender(*journalA, "deskA", "deskB", toB.publisher(), settings);
    InboundStream receiver(
        *journalB, "deskB", "deskA", [&](const Envelope& e) { return delivered.push_back(e.sequence), Handling::done; },
        toA.publisher(), settings);
    auto carryToB = [&] {
        std::vector<Envelope> round;
        for (auto& p : toB.take()) round.push_back(std::move(p.envelope));
        receiver.arrivedTogether(std::move(round), now);
    };
    sender.linkUp(now);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.accept(unitData(u"t"), now), Acceptance::accepted);
    carryToB();
    ASSERT_EQ(toA.sequences(), (Numbers{3}));
    toA.take();  // lost
    EXPECT_EQ(sender.unacknowledged(), 3u);

    now += settings.resendAfter;
    sender.tick(now);
    carryToB();  // three duplicates, one acknowledgement
    EXPECT_EQ(delivered, (Numbers{1, 2, 3}));
    const auto again = toA.take();
    ASSERT_EQ(again.size(), 1u);
    sender.acknowledged(again[0].envelope, now);
    EXPECT_EQ(sender.unacknowledged(), 0u);

    receiver.linkUp(now);
    EXPECT_EQ(toA.sequences(), (Numbers{3}));
}

TEST_F(StreamTest, BothEndsThroughALinkThatLosesRepeatsAndReorders) {
    auto journalA = journal("deskA"), journalB = journal("deskB");
    StreamSettings settings;
    settings.window = 8;
    std::mt19937 random(16);
    std::deque<Published> toB, toA;
    auto lossy = [&random](std::deque<Published>& queue) {
        return [&random, &queue](const std::string& topic, const std::string& payload) {
            const int roll = static_cast<int>(random() % 100);
            if (roll < 20) return;
            const Envelope envelope = *decodeEnvelope(payload).envelope;
            queue.push_back({topic, envelope});
            if (roll < 30) queue.push_back({topic, envelope});
            if (roll < 40 && queue.size() > 1) std::swap(queue[queue.size() - 1], queue[queue.size() - 2]);
        };
    };
    Numbers delivered;
    auto sender = std::make_unique<OutboundStream>(*journalA, "deskA", "deskB", lossy(toB), settings);
    auto makeReceiver = [&] {
        return std::make_unique<InboundStream>(
            *journalB, "deskB", "deskA", [&](const Envelope& e) { return delivered.push_back(e.sequence), Handling::done; },
            lossy(toA), settings);
    };
    auto receiver = makeReceiver();
    sender->linkUp(now);

    const std::uint64_t total = 300;
    std::uint64_t accepted = 0;
    for (int step = 0; step < 20000 && delivered.size() < total; ++step) {
        if (accepted < total && step % 3 == 0) {
            ASSERT_EQ(sender->accept(unitData(u"x"), now), Acceptance::accepted);
            ++accepted;
        }
        if (step == 400) {  // both bridges restarted, each from its journal
            sender.reset(), receiver.reset(), journalA.reset(), journalB.reset();
            journalA = journal("deskA"), journalB = journal("deskB");
            sender = std::make_unique<OutboundStream>(*journalA, "deskA", "deskB", lossy(toB), settings);
            receiver = makeReceiver();
            toB.clear(), toA.clear();
            sender->linkUp(now);
        }
        // What one read from the broker brings: up to three envelopes.
        std::vector<Envelope> round;
        for (auto take = 1 + random() % 3; take > 0 && !toB.empty(); --take)
            round.push_back(std::move(toB.front().envelope)), toB.pop_front();
        if (!round.empty()) receiver->arrivedTogether(std::move(round), now);
        if (!toA.empty()) sender->acknowledged(toA.front().envelope, now), toA.pop_front();
        now += 100ms;
        sender->tick(now);
        receiver->tick(now);
    }
    Numbers expected(total);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(delivered, expected);
}
