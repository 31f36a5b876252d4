/*
 * Turns envelopes and batches into bytes and back. The table row that findEnvelopeKind returns
 * decides, for encodeEnvelope and decodeEnvelope alike, which fields follow the header, so the two
 * must visit titles, ids and text in the same order. Decoding goes through a Reader that eats the
 * buffer from the front and remembers its first refusal, which lets the decoders read several
 * fields before they check. splitEnvelopeBatch only cuts a batch into pieces and leaves their
 * contents to decodeEnvelope.
 */
#include "bridge/envelope.h"

#include <algorithm>

#include "bridge/titles.h"
#include "bridge/utf8.h"

namespace kvos::bridge {

namespace {

// Writes the highest of the size bytes first: 0x0102 in 2 bytes gives 01 02. Bits above the size
// are dropped without notice, so the caller picks a size that holds the value.
void putUnsigned(std::string& bytes, std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift & 0xFF));
}

// The length counts UTF-8 bytes, not UTF-16 units: a single é is written with length 2.
void putText(std::string& bytes, std::u16string_view text, int lengthSize) {
    const std::string utf8 = toUtf8(text);
    putUnsigned(bytes, utf8.size(), lengthSize);
    bytes += utf8;
}

// Reads fields from the front of the buffer; the first failure sticks and
// every later read yields nothing.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::string_view refusal() const { return refusal_; }
    bool failed() const { return !refusal_.empty(); }
    bool atEnd() const { return bytes_.empty(); }

    // After a failure take yields an empty field, the loop does not run and the result is 0, so a
    // 0 means something only once failed() has been checked.
    std::uint64_t number(int size, std::string_view whatIfShort) {
        const std::string_view field = take(static_cast<std::size_t>(size), whatIfShort);
        std::uint64_t value = 0;
        // The cast keeps a byte such as 0xFF from being widened as a negative char, which would
        // set the higher bits of value.
        for (const char byte : field) value = value << 8 | static_cast<std::uint8_t>(byte);
        return value;
    }

    std::u16string text(int lengthSize, std::size_t maxBytes, std::string_view whatIfShort,
                        std::string_view whatIfLong, std::string_view whatIfNotUtf8) {
        const std::uint64_t length = number(lengthSize, whatIfShort);
        if (failed()) return {};
        // The limit is checked before the bytes are taken, so an overlong text is refused as too
        // long even when the buffer ends early.
        if (length > maxBytes) return fail(whatIfLong), std::u16string();
        const std::string_view utf8 = take(static_cast<std::size_t>(length), whatIfShort);
        if (failed()) return {};
        auto decoded = fromUtf8(utf8);
        if (!decoded) return fail(whatIfNotUtf8), std::u16string();
        return std::move(*decoded);
    }

    std::string_view bytes(std::uint64_t count, std::string_view whatIfShort) {
        if (count > bytes_.size()) return fail(whatIfShort), std::string_view();
        return take(static_cast<std::size_t>(count), whatIfShort);
    }

private:
    std::string_view take(std::size_t count, std::string_view whatIfShort) {
        if (failed()) return {};
        if (count > bytes_.size()) return fail(whatIfShort), std::string_view();
        const std::string_view field = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return field;
    }

    void fail(std::string_view why) {
        if (refusal_.empty()) refusal_ = why;
    }

    std::string_view bytes_;
    // Views the string literals that the decoders pass in, so a refusal may outlive the Reader and
    // go out in a result.
    std::string_view refusal_;
};

void readTitles(Reader& in, Envelope& envelope) {
    envelope.sourceTitle = in.text(2, maxTitleBytes, "the source title runs past the end",
                                   "the source title is too long", "the source title is not UTF-8");
    envelope.destinationTitle = in.text(2, maxTitleBytes, "the destination title runs past the end",
                                        "the destination title is too long", "the destination title is not UTF-8");
}

void readConnectionIds(Reader& in, Envelope& envelope) {
    // The bits pass through unsigned unchanged, so negative ids survive: FF FF FF FF reads as -1.
    envelope.sourceConId = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4, "the source id runs past the end")));
    envelope.destinationConId =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4, "the destination id runs past the end")));
}

}  // namespace

const EnvelopeKindEntry* findEnvelopeKind(std::uint8_t code) {
    for (const auto& entry : envelopeKinds)
        if (static_cast<std::uint8_t>(entry.kind) == code) return &entry;
    return nullptr;
}

std::string encodeEnvelope(const Envelope& envelope) {
    // Null for a value outside the table; then only the header is written.
    const EnvelopeKindEntry* kind = findEnvelopeKind(static_cast<std::uint8_t>(envelope.kind));
    std::string bytes;
    bytes.reserve(envelopeHeaderSize + envelope.text.size() + 64);
    putUnsigned(bytes, envelopeVersion, 1);
    putUnsigned(bytes, static_cast<std::uint8_t>(envelope.kind), 1);
    putUnsigned(bytes, envelope.epoch, 8);
    putUnsigned(bytes, envelope.sequence, 8);
    putUnsigned(bytes, envelope.base, 8);
    if (kind && kind->titles) {
        putText(bytes, envelope.sourceTitle, 2);
        putText(bytes, envelope.destinationTitle, 2);
    }
    if (kind && kind->connectionIds) {
        putUnsigned(bytes, static_cast<std::uint32_t>(envelope.sourceConId), 4);
        putUnsigned(bytes, static_cast<std::uint32_t>(envelope.destinationConId), 4);
    }
    if (kind && kind->text) putText(bytes, envelope.text, 4);
    return bytes;
}

bool rewriteEnvelopeBase(std::string& bytes, std::uint64_t base) {
    if (bytes.size() < envelopeHeaderSize) return false;
    std::string field;
    putUnsigned(field, base, 8);
    // Exactly 8 bytes replace 8, so the length and every later offset stay as they were.
    bytes.replace(envelopeBaseOffset, field.size(), field);
    return true;
}

DecodedEnvelope decodeEnvelope(std::string_view bytes, std::size_t maxTextBytes) {
    Reader in(bytes);
    const std::uint64_t version = in.number(1, "the envelope is empty");
    // A failed read gives 0, which is no version either; checking failed() first keeps the
    // Reader's own refusal, returned once the header has been read.
    if (!in.failed() && version != envelopeVersion) return {std::nullopt, "the envelope's version is not 1"};
    const auto code = static_cast<std::uint8_t>(in.number(1, "the header runs past the end"));
    const EnvelopeKindEntry* kind = findEnvelopeKind(code);
    if (!in.failed() && !kind) return {std::nullopt, "the envelope's kind is unknown"};

    Envelope envelope;
    envelope.epoch = in.number(8, "the header runs past the end");
    envelope.sequence = in.number(8, "the header runs past the end");
    envelope.base = in.number(8, "the header runs past the end");
    // Past this check kind is not null: an unknown code has returned already, and a failed read
    // stops here.
    if (in.failed()) return {std::nullopt, in.refusal()};
    envelope.kind = kind->kind;
    if (envelope.kind != EnvelopeKind::acknowledgement) {
        if (envelope.sequence == 0) return {std::nullopt, "a stream's numbers start at 1"};
        // With sequence 3, bases 1 to 3 pass while 0 and 4 are refused.
        if (envelope.base == 0 || envelope.base > envelope.sequence)
            return {std::nullopt, "the base is not between 1 and the sequence number"};
    }
    if (kind->titles) readTitles(in, envelope);
    if (kind->connectionIds) readConnectionIds(in, envelope);
    if (kind->text)
        envelope.text = in.text(4, std::min(maxTextBytes, maxEnvelopeTextBytes), "the text runs past the end",
                                "the text is longer than the limit", "the text is not UTF-8");
    if (in.failed()) return {std::nullopt, in.refusal()};
    if (!in.atEnd()) return {std::nullopt, "bytes follow the last field"};
    return {std::move(envelope), {}};
}

std::string encodeEnvelopeBatch(const std::vector<std::string>& envelopes) {
    std::size_t size = batchBytesBeside(envelopes.size());
    for (const auto& envelope : envelopes) size += envelope.size();
    std::string bytes;
    bytes.reserve(size);
    putUnsigned(bytes, envelopeBatchVersion, 1);
    for (const auto& envelope : envelopes) {
        putUnsigned(bytes, envelope.size(), 4);
        bytes += envelope;
    }
    return bytes;
}

bool isEnvelopeBatch(std::string_view bytes) {
    return !bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == envelopeBatchVersion;
}

// All or nothing: one cut envelope refuses the whole batch. The pieces point into bytes, which the
// caller must keep for as long as it uses them.
SplitBatch splitEnvelopeBatch(std::string_view bytes) {
    if (!isEnvelopeBatch(bytes)) return {{}, "the payload is not a batch"};
    SplitBatch split;
    Reader in(bytes.substr(1));
    while (!in.atEnd()) {
        // Each turn takes at least these 4 bytes or fails, so the loop ends. A length of 0 yields
        // an empty piece, which decodeEnvelope refuses.
        const std::uint64_t size = in.number(4, "a batch's envelope length runs past the end");
        const std::string_view envelope = in.bytes(size, "a batch's envelope runs past the end");
        if (in.failed()) return {{}, in.refusal()};
        split.envelopes.push_back(envelope);
    }
    if (split.envelopes.empty()) return {{}, "the batch is empty"};
    return split;
}

}  // namespace kvos::bridge
