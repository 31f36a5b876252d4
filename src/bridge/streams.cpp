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
    if (dropped > 0) {
        sent_ = sent_ > dropped ? sent_ - dropped : 0;
        lastProgress_ = now;
        publishWindow();
        return;
    }
    // Nothing new acknowledged while entries are out: the far desk lacks
    // the oldest of them. Asked often, it is sent again only so often.
    if (sent_ > 0 && (!askedAgain_ || now - lastAskedAgain_ >= settings_.askAgainAfter)) {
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
    if (sent_ > 0 && !farDeskOffline_ && now - lastProgress_ >= settings_.resendAfter) resendAll(now);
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
    for (; sent_ < entries.size() && sent_ < settings_.window; ++sent_) {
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
      mark_(journal.delivered(farDesk_)) {}

std::size_t InboundStream::arrived(Envelope envelope, StreamClock::time_point now) {
    const std::size_t dropped = take(std::move(envelope)) ? 0 : 1;
    publishAcknowledgements(now);
    return dropped;
}

std::size_t InboundStream::arrivedTogether(std::vector<Envelope> envelopes, StreamClock::time_point now) {
    std::size_t dropped = 0;
    for (Envelope& envelope : envelopes)
        if (!take(std::move(envelope))) ++dropped;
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

bool InboundStream::take(Envelope envelope) {
    if (envelope.kind == EnvelopeKind::acknowledgement) return true;
    if (envelope.epoch != mark_.epoch) adoptEpoch(envelope);
    // The far desk holds nothing below its base: what lies under it was
    // acknowledged, by this desk before its journal went back.
    if (envelope.base > mark_.sequence + 1) {
        mark_.sequence = envelope.base - 1;
        release(held_.begin(), held_.lower_bound(envelope.base));
    }
    if (envelope.sequence <= mark_.sequence) {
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
    if (envelope.sequence == mark_.sequence + 1) return true;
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
    mark_ = journal_.delivered(farDesk_, envelope.epoch).value_or(DeliveredMark{envelope.epoch, envelope.base - 1});
    release(held_.begin(), held_.end());
    droppedUpTo_ = 0;
}

void InboundStream::deliverInOrder() {
    bool delivered = false;
    for (auto next = held_.begin(); next != held_.end() && next->first == mark_.sequence + 1; next = held_.begin()) {
        if (!deliver_(next->second)) break;
        mark_.sequence = next->first;
        journal_.markDelivered(farDesk_, mark_);
        release(next, std::next(next));
        delivered = true;
    }
    if (delivered) acknowledgementDue_ = true;
}

bool InboundStream::hasGap() const {
    return (!held_.empty() && held_.begin()->first > mark_.sequence + 1) || droppedUpTo_ > mark_.sequence;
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
    publish_(topic_, encodeEnvelope(acknowledgement));
}

}  // namespace kvos::bridge
