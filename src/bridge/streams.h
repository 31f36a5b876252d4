// The ordered stream from one desk to another, both ends of it.
//
// The sending end (OutboundStream) numbers what the bridge accepts, keeps it
// in the journal before the send is answered, publishes up to a window of
// entries ahead of the far desk's acknowledgement and publishes everything
// unacknowledged again, oldest first, when the link comes back, when the
// oldest has waited `resendAfter` without progress (unless the far desk is
// known to be offline: what was published waits in its queue at the
// broker), or when the far desk asks again (an acknowledgement that
// acknowledges nothing new).
//
// The receiving end (InboundStream) hands each sequence number to delivery
// once and in order: a number already handed is a duplicate, acknowledged
// again and dropped; one beyond the next expected is held (within
// `holdLimit` envelopes and `holdBytes` of text) until the missing ones
// arrive, and the far desk is asked again for them. One beyond those bounds
// is dropped as if it had been lost, and asked for again with the missing: a
// far desk, however hostile, takes no more of this desk's memory than the
// bounds, and the next expected number is always taken. A delivery may be
// done at once or taken, to be finished later (a window gone for a moment or
// slow): texts for other windows go on meanwhile, so the order kept is the
// order per destination. Each text is delivered, then its number is written
// to the journal (the mark: every number up to it delivered, and those
// beyond it delivered already; kept in memory while the disk refuses it,
// journal.h), then it is acknowledged. An acknowledgement stands for every
// number up to the mark, so envelopes that came together are acknowledged
// once, after the last of them (and every quarter window on the way, so the
// far desk goes on sending while a long round is delivered): a lost acknowledgement is made good by the
// next one, by the far desk's resend (which comes back as a duplicate,
// acknowledged again) or by the mark said again on a new link. It also names
// the highest number taken into delivery, so that the far desk's window runs
// on past a text that waits for its window, while it keeps the text in its
// journal until delivered.
//
// The duplicate rule that follows: a program is given a text twice only
// when the receiving bridge is killed while that text is in delivery (handed
// to the program, its number not yet in the journal); it is then delivered
// once more after the restart, and it is the only one for its window. This
// holds as long as neither desk's journal is deleted: a journal made afresh
// starts a new epoch, which the receiver takes for a new stream.
//
// Time is passed in, so the streams run on any clock; nothing here waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge/envelope.h"
#include "bridge/journal.h"

namespace kvos::bridge {

using StreamClock = std::chrono::steady_clock;

struct StreamSettings {
    std::size_t window = 64;
    std::chrono::milliseconds resendAfter{5000};
    std::chrono::milliseconds askAgainAfter{1000};
    std::size_t holdLimit = 1024;
    // What the held envelopes take in memory (their texts and titles in
    // UTF-16): room for a sender's window of texts of the default max_text.
    std::size_t holdBytes = 64u * 1024 * 1024;
    std::size_t maxTextBytes = 1024 * 1024;
};

// Hands a payload to the broker (QoS 1) under a topic.
using Publish = std::function<void(const std::string& topic, const std::string& payload)>;

enum class Acceptance {
    accepted,
    tooLong,      // the text is longer than maxTextBytes in UTF-8
    journalFull,  // keeping it would pass the journal's bound
};

class OutboundStream {
public:
    OutboundStream(Journal& journal, std::string localDesk, std::string farDesk, Publish publish,
                   StreamSettings settings = {});

    // Numbers the envelope (its epoch, sequence and base are set here),
    // journals it and publishes it when the window and the link allow.
    Acceptance accept(Envelope envelope, StreamClock::time_point now);
    // An acknowledgement from the far desk.
    void acknowledged(const Envelope& acknowledgement, StreamClock::time_point now);
    void linkUp(StreamClock::time_point now);
    void linkDown();
    // What the far desk's presence says now. Back online, the wait for
    // progress starts again.
    void farDeskOffline(bool offline, StreamClock::time_point now);
    void tick(StreamClock::time_point now);
    // The far desk's bridge is a new run: what it had taken into delivery
    // and not delivered is gone with the one before.
    void farRestarted(StreamClock::time_point now);

    std::uint64_t nextSequence() const { return journal_.nextSequence(farDesk_); }
    std::size_t unacknowledged() const { return journal_.unacknowledged(farDesk_).size(); }
    std::size_t inFlight() const { return sent_; }

private:
    void publishWindow();
    void resendAll(StreamClock::time_point now);
    // How many of the unacknowledged entries the far desk holds in delivery.
    std::size_t takenByFar() const;

    Journal& journal_;
    std::string farDesk_;
    std::string topic_;
    Publish publish_;
    StreamSettings settings_;
    bool linkUp_ = false;
    bool farDeskOffline_ = false;
    std::size_t sent_ = 0;  // entries from the oldest published since the last resend
    std::uint64_t taken_ = 0;  // the highest number the far desk said it took
    StreamClock::time_point lastProgress_{};
    StreamClock::time_point lastAskedAgain_{};
    bool askedAgain_ = false;
};

enum class Handling {
    done,   // delivered, or refused for good
    later,  // certainly not with the program: tried again on the next tick
            // or arrival, holding what follows
    taken,  // in delivery: InboundStream::finished says when it is done with
};

// Delivers one text locally.
using Deliver = std::function<Handling(const Envelope&)>;

class InboundStream {
public:
    InboundStream(Journal& journal, std::string localDesk, std::string farDesk, Deliver deliver, Publish publish,
                  StreamSettings settings = {});

    // An envelope that came in on the far desk's stream to this one,
    // acknowledged at once. How many were dropped beyond the hold's bounds
    // (0 or 1).
    std::size_t arrived(Envelope envelope, StreamClock::time_point now);
    // Envelopes that came in together, in the order they came: delivered,
    // then acknowledged once, and on the way for every quarter window
    // delivered. How many were dropped beyond the hold's bounds.
    std::size_t arrivedTogether(std::vector<Envelope> envelopes, StreamClock::time_point now);
    // The link is back: the far desk is told the mark again, in case the
    // last acknowledgement was lost with the link.
    void linkUp(StreamClock::time_point now);
    void tick(StreamClock::time_point now);
    // A delivery taken is done with (delivered, or given up); one of an
    // epoch since replaced changes nothing. Journalled at once (unless
    // whoever delivered it marked it there already, Journal::markDone), it
    // is acknowledged with what the next round of arrivals or tick owes, so
    // deliveries done one by one are not acknowledged one by one.
    void finished(std::uint64_t epoch, std::uint64_t sequence);

    std::uint64_t lastDelivered() const { return mark_.sequence; }
    std::uint64_t lastTaken() const { return handedUpTo_; }
    std::size_t held() const { return held_.size(); }
    std::size_t heldBytes() const { return heldBytes_; }

private:
    // False when dropped beyond the hold's bounds.
    bool take(Envelope envelope);
    bool holds(const Envelope& envelope) const;
    void hold(Envelope envelope);
    void release(std::map<std::uint64_t, Envelope>::iterator first, std::map<std::uint64_t, Envelope>::iterator last);
    void adoptEpoch(const Envelope& envelope);
    void deliverInOrder();
    void finishedInAnotherTurn(std::uint64_t epoch, std::uint64_t sequence);
    bool isDone(std::uint64_t sequence) const;
    void markDone(std::uint64_t sequence);
    bool hasGap() const;
    void publishAcknowledgements(StreamClock::time_point now);
    void publishAcknowledgement();

    Journal& journal_;
    std::string farDesk_;
    std::string topic_;
    Deliver deliver_;
    Publish publish_;
    StreamSettings settings_;
    DeliveredMark mark_;
    // Every number up to it is done with or taken into delivery.
    std::uint64_t handedUpTo_ = 0;
    std::map<std::uint64_t, Envelope> held_;
    std::size_t heldBytes_ = 0;
    // The highest number dropped beyond the bounds: missing while the mark
    // is below it, even with nothing held.
    std::uint64_t droppedUpTo_ = 0;
    StreamClock::time_point lastAskedAgain_{};
    bool askedAgain_ = false;
    // New numbers delivered (or a duplicate come) in the current round of
    // arrivals: the mark is owed to the far desk at its end.
    bool acknowledgementDue_ = false;
};

}  // namespace kvos::bridge
