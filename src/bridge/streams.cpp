#include "bridge/streams.h"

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

void OutboundStream::tick(StreamClock::time_point now) {
    if (sent_ > 0 && now - lastProgress_ >= settings_.resendAfter) resendAll(now);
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

void InboundStream::arrived(Envelope envelope, StreamClock::time_point now) {
    take(std::move(envelope));
    publishAcknowledgements(now);
}

void InboundStream::arrivedTogether(std::vector<Envelope> envelopes, StreamClock::time_point now) {
    for (Envelope& envelope : envelopes) take(std::move(envelope));
    publishAcknowledgements(now);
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

void InboundStream::take(Envelope envelope) {
    if (envelope.kind == EnvelopeKind::acknowledgement) return;
    if (envelope.epoch != mark_.epoch) adoptEpoch(envelope);
    // The far desk holds nothing below its base: what lies under it was
    // acknowledged, by this desk before its journal went back.
    if (envelope.base > mark_.sequence + 1) {
        mark_.sequence = envelope.base - 1;
        held_.erase(held_.begin(), held_.lower_bound(envelope.base));
    }
    if (envelope.sequence <= mark_.sequence) {
        acknowledgementDue_ = true;
        return;
    }
    if (envelope.sequence - mark_.sequence > settings_.holdLimit) return;
    held_.try_emplace(envelope.sequence, std::move(envelope));
    deliverInOrder();
}

// A journal made afresh on the far desk, or the first envelope from it.
void InboundStream::adoptEpoch(const Envelope& envelope) {
    mark_ = {envelope.epoch, envelope.base - 1};
    held_.clear();
}

void InboundStream::deliverInOrder() {
    bool delivered = false;
    for (auto next = held_.begin(); next != held_.end() && next->first == mark_.sequence + 1; next = held_.begin()) {
        if (!deliver_(next->second)) break;
        mark_.sequence = next->first;
        journal_.markDelivered(farDesk_, mark_);
        held_.erase(next);
        delivered = true;
    }
    if (delivered) acknowledgementDue_ = true;
}

bool InboundStream::hasGap() const { return !held_.empty() && held_.begin()->first > mark_.sequence + 1; }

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
