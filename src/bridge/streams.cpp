#include "bridge/streams.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "bridge/topics.h"
#include "bridge/utf8.h"

namespace kvos::bridge {

OutboundStream::OutboundStream(Journal& journal, std::string localDesk, std::string farDesk, Publish publish,
                               StreamSettings settings)
    : journal_(journal),
      farDesk_(std::move(farDesk)),
      topic_(streamTopic(farDesk_, localDesk)),
      publish_(std::move(publish)),
      settings_(settings) {}

Acceptance OutboundStream::accept(Envelope envelope, StreamClock::time_point now) {
    if (utf8Length(envelope.text) > settings_.maxTextBytes) return Acceptance::tooLong;
    const auto& held = journal_.unacknowledged(farDesk_);
    envelope.epoch = journal_.epoch();
    envelope.sequence = journal_.nextSequence(farDesk_);
    envelope.base = held.empty() ? envelope.sequence : held.front().sequence;
    if (!journal_.append(farDesk_, envelope.sequence, encodeEnvelope(envelope))) return Acceptance::journalFull;
    if (sent_ == 0) lastProgress_ = now;
    publishWindow();
    return Acceptance::accepted;
}

void OutboundStream::acknowledged(const Envelope& acknowledgement, StreamClock::time_point now) {
    if (acknowledgement.kind != EnvelopeKind::acknowledgement || acknowledgement.epoch != journal_.epoch()) return;
    const std::size_t before = unacknowledged();
    journal_.acknowledge(farDesk_, acknowledgement.sequence);
    const std::size_t dropped = before - unacknowledged();
    sent_ = sent_ > dropped ? sent_ - dropped : 0;
    // A bridge that says nothing of what it took has taken what it delivered.
    const std::uint64_t taken = std::max(acknowledgement.sequence, acknowledgement.base);
    // One late (it rode in a batch that was sent again) tells nothing new.
    const bool tookMore = taken > taken_;
    taken_ = std::max(taken_, taken);
    if (dropped > 0 || tookMore) {
        lastProgress_ = now;
        publishWindow();
        return;
    }
    // Nothing new acknowledged or taken while entries are out: the far desk
    // lacks the oldest of those it has not taken. Asked often, it is sent
    // again only so often.
    if (sent_ > takenByFar() && (!askedAgain_ || now - lastAskedAgain_ >= settings_.askAgainAfter)) {
        askedAgain_ = true;
        lastAskedAgain_ = now;
        resendAll(now);
    }
}

void OutboundStream::linkUp(StreamClock::time_point now) {
    linkUp_ = true;
    resendAll(now);
}

void OutboundStream::linkDown() { linkUp_ = false; }

void OutboundStream::farDeskOffline(bool offline, StreamClock::time_point now) {
    if (farDeskOffline_ && !offline) lastProgress_ = now;
    farDeskOffline_ = offline;
}

void OutboundStream::tick(StreamClock::time_point now) {
    if (sent_ > takenByFar() && !farDeskOffline_ && now - lastProgress_ >= settings_.resendAfter) resendAll(now);
}

void OutboundStream::farRestarted(StreamClock::time_point now) {
    taken_ = 0;
    resendAll(now);
}

std::size_t OutboundStream::takenByFar() const {
    const auto& entries = journal_.unacknowledged(farDesk_);
    if (entries.empty() || taken_ < entries.front().sequence) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(taken_ - entries.front().sequence + 1, entries.size()));
}

void OutboundStream::resendAll(StreamClock::time_point now) {
    sent_ = 0;
    lastProgress_ = now;
    publishWindow();
}

// The base is what is held now, which an entry journalled long ago may not
// say any more.
void OutboundStream::publishWindow() {
    if (!linkUp_) return;
    const auto& entries = journal_.unacknowledged(farDesk_);
    if (entries.empty()) return;
    const std::uint64_t base = entries.front().sequence;
    const std::size_t limit = takenByFar() + settings_.window;
    for (; sent_ < entries.size() && sent_ < limit; ++sent_) {
        std::string payload = entries[sent_].payload;
        rewriteEnvelopeBase(payload, base);
        publish_(topic_, payload);
    }
}

InboundStream::InboundStream(Journal& journal, std::string localDesk, std::string farDesk, Deliver deliver,
                             Publish publish, StreamSettings settings)
    : journal_(journal),
      farDesk_(std::move(farDesk)),
      topic_(acknowledgementTopic(farDesk_, localDesk)),
      deliver_(std::move(deliver)),
      publish_(std::move(publish)),
      settings_(settings),
      mark_(journal.delivered(farDesk_)),
      handedUpTo_(mark_.sequence) {}

std::size_t InboundStream::arrived(Envelope envelope, StreamClock::time_point now) {
    const std::size_t dropped = take(std::move(envelope)) ? 0 : 1;
    publishAcknowledgements(now);
    return dropped;
}

// A round that delivers much (a batch, texts delivered as they come) is
// acknowledged as it goes, every quarter of the far desk's window: the far
// desk must not wait for the whole round before it sends on.
std::size_t InboundStream::arrivedTogether(std::vector<Envelope> envelopes, StreamClock::time_point now) {
    const std::uint64_t stride = std::max<std::size_t>(settings_.window / 4, 1);
    std::uint64_t acknowledgedUpTo = handedUpTo_;
    std::size_t dropped = 0;
    for (Envelope& envelope : envelopes) {
        if (!take(std::move(envelope))) ++dropped;
        if (handedUpTo_ >= acknowledgedUpTo + stride) {
            publishAcknowledgement();
            acknowledgementDue_ = false;
            acknowledgedUpTo = handedUpTo_;
        }
    }
    publishAcknowledgements(now);
    return dropped;
}

void InboundStream::linkUp(StreamClock::time_point now) {
    if (mark_ == DeliveredMark{}) return;
    acknowledgementDue_ = true;
    publishAcknowledgements(now);
}

void InboundStream::tick(StreamClock::time_point now) {
    deliverInOrder();
    publishAcknowledgements(now);
}

void InboundStream::finished(std::uint64_t epoch, std::uint64_t sequence) {
    if (epoch != mark_.epoch) return finishedInAnotherTurn(epoch, sequence);
    if (sequence > handedUpTo_ || isDone(sequence)) return;
    markDone(sequence);
    deliverInOrder();
}

// Taken before a second bridge of the far desk's id took its turn: that
// journal's own mark keeps it, or it would come again with that bridge's
// next turn.
void InboundStream::finishedInAnotherTurn(std::uint64_t epoch, std::uint64_t sequence) {
    journal_.markDone(farDesk_, epoch, sequence);
}

bool InboundStream::take(Envelope envelope) {
    if (envelope.kind == EnvelopeKind::acknowledgement) return true;
    if (envelope.epoch != mark_.epoch) adoptEpoch(envelope);
    // The far desk holds nothing below its base: what lies under it was
    // acknowledged, by this desk before its journal went back.
    if (envelope.base > mark_.sequence + 1) {
        mark_.sequence = envelope.base - 1;
        std::erase_if(mark_.beyond, [&](std::uint64_t done) { return done <= mark_.sequence; });
        handedUpTo_ = std::max(handedUpTo_, mark_.sequence);
        release(held_.begin(), held_.lower_bound(envelope.base));
        journal_.markDelivered(farDesk_, mark_);
    }
    if (envelope.sequence <= handedUpTo_ || isDone(envelope.sequence)) {
        acknowledgementDue_ = true;
        return true;
    }
    if (held_.contains(envelope.sequence)) return true;
    if (!holds(envelope)) {
        droppedUpTo_ = std::max(droppedUpTo_, envelope.sequence);
        return false;
    }
    hold(std::move(envelope));
    deliverInOrder();
    return true;
}

namespace {

std::size_t heldSize(const Envelope& envelope) {
    return (envelope.text.size() + envelope.sourceTitle.size() + envelope.destinationTitle.size()) * sizeof(char16_t);
}

}  // namespace

// The next expected is always taken, whatever it weighs, or the stream
// could never move on.
bool InboundStream::holds(const Envelope& envelope) const {
    if (envelope.sequence == handedUpTo_ + 1) return true;
    return envelope.sequence - mark_.sequence <= settings_.holdLimit &&
           heldBytes_ + heldSize(envelope) <= settings_.holdBytes;
}

void InboundStream::hold(Envelope envelope) {
    const std::size_t size = heldSize(envelope);
    held_.emplace(envelope.sequence, std::move(envelope));
    heldBytes_ += size;
}

void InboundStream::release(std::map<std::uint64_t, Envelope>::iterator first,
                            std::map<std::uint64_t, Envelope>::iterator last) {
    for (auto at = first; at != last; ++at) heldBytes_ -= heldSize(at->second);
    held_.erase(first, last);
}

// Another journal of the far desk's: one made afresh, the first envelope
// from it, or a second bridge of its desk id taking its turn on the broker.
// An epoch delivered from before goes on from its own mark, or what it
// sends again after its turn would be delivered twice.
void InboundStream::adoptEpoch(const Envelope& envelope) {
    const auto kept = journal_.delivered(farDesk_, envelope.epoch);
    mark_ = kept.value_or(DeliveredMark{envelope.epoch, envelope.base - 1, {}});
    // A delivery marked where it is done (Journal::markDone) adds to the
    // epoch's mark, which must be there first.
    if (!kept) journal_.markDelivered(farDesk_, mark_);
    handedUpTo_ = mark_.sequence;
    release(held_.begin(), held_.end());
    droppedUpTo_ = 0;
}

// Numbers delivered before a restart, beyond the mark then, are passed over.
// What is taken runs ahead of the mark by no more than the far desk may then
// publish ahead of it and still be held here (its window beyond the highest
// taken, within holdLimit of the mark): the far desk never sends what this
// end would drop, and a window that holds up the mark holds up the stream
// only once so much has gone past it.
void InboundStream::deliverInOrder() {
    const std::uint64_t ahead = settings_.holdLimit > settings_.window ? settings_.holdLimit - settings_.window : 1;
    while (handedUpTo_ < mark_.sequence + ahead) {
        const std::uint64_t sequence = handedUpTo_ + 1;
        if (isDone(sequence)) {
            handedUpTo_ = sequence;
            continue;
        }
        const auto next = held_.find(sequence);
        if (next == held_.end()) break;
        const Handling handling = deliver_(next->second);
        if (handling == Handling::later) break;
        release(next, std::next(next));
        handedUpTo_ = sequence;
        acknowledgementDue_ = true;
        if (handling == Handling::done) markDone(sequence);
    }
}

bool InboundStream::isDone(std::uint64_t sequence) const { return bridge::isDone(mark_, sequence); }

// The mark with it is in the journal before the far desk is told.
void InboundStream::markDone(std::uint64_t sequence) {
    DeliveredMark mark = withDone(mark_, sequence);
    journal_.markDelivered(farDesk_, mark);
    mark_ = std::move(mark);
    acknowledgementDue_ = true;
}

bool InboundStream::hasGap() const {
    return (!held_.empty() && held_.begin()->first > handedUpTo_ + 1) || droppedUpTo_ > handedUpTo_;
}

// The mark, then, while a gap is left, the mark once more to ask again for
// the missing (an acknowledgement that acknowledges nothing new), which a
// gap filled within the round does not need.
void InboundStream::publishAcknowledgements(StreamClock::time_point now) {
    if (acknowledgementDue_) publishAcknowledgement();
    acknowledgementDue_ = false;
    if (!hasGap() || (askedAgain_ && now - lastAskedAgain_ < settings_.askAgainAfter)) return;
    askedAgain_ = true;
    lastAskedAgain_ = now;
    publishAcknowledgement();
}

void InboundStream::publishAcknowledgement() {
    Envelope acknowledgement;
    acknowledgement.kind = EnvelopeKind::acknowledgement;
    acknowledgement.epoch = mark_.epoch;
    acknowledgement.sequence = mark_.sequence;
    acknowledgement.base = handedUpTo_;
    publish_(topic_, encodeEnvelope(acknowledgement));
}

}  // namespace kvos::bridge
