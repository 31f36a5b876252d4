// The envelope: what one MQTT payload between two bridges carries.
//
// Binary, integers big-endian, version 1:
//
//   offset  size  field
//   0       1     version (1)
//   1       1     kind (the table below)
//   2       8     epoch: the sending journal's id, new whenever a journal is
//                 made afresh, so a receiver tells a restarted stream from
//                 old duplicates
//   10      8     sequence: the entry's number in its stream, from 1; for an
//                 acknowledgement, the highest number delivered
//   18      8     base: the oldest number the sender still held
//                 unacknowledged when it published, 1 to the sequence; for
//                 an acknowledgement, the highest number taken into
//                 delivery, every one up to it held by the receiver (at or
//                 below the sequence: none held beyond what was delivered)
//   26      ...   the kind's fields, in this order, each only where the
//                 kind's row says so:
//                   titles: source and destination, each a 16-bit length
//                           and that many bytes of UTF-8
//                   ids:    source and destination connection id, each a
//                           signed 32-bit integer
//                   text:   a 32-bit length and that many bytes of UTF-8
//
// Nothing follows the last field. The decoder never reads past the buffer,
// bounds every length (titles.h's maxTitleBytes, the caller's text limit)
// and refuses UTF-8 that is not well formed.
//
// A batch, version 2, carries envelopes of one stream in one payload, so
// that texts sent faster than the broker link takes them cost one MQTT
// publication, one acknowledgement from the broker and one read at the far
// desk between them; beside them, it may carry the sender's
// acknowledgements of the stream the other way:
//
//   0       1     version (2)
//   1       ...   envelopes, each a 32-bit length and that many bytes of a
//                 version 1 envelope; at least one
//
// A bridge says in its presence that it reads batches (topics.h); none is
// sent to one that has not said so, and one that cannot read them refuses
// them as an envelope of another version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvos::bridge {

inline constexpr std::uint8_t envelopeVersion = 1;
inline constexpr std::uint8_t envelopeBatchVersion = 2;

enum class EnvelopeKind : std::uint8_t {
    unitData = 0,
    connectRequest = 1,
    connectConfirm = 2,
    disconnectRequest = 5,
    disconnectConfirm = 6,
    // The end that sends it is gone without a close: its program or its
    // bridge was lost. The receiver ends its side with reason 3.
    connectionLost = 7,
    data = 10,
    acknowledgement = 64,
};

struct EnvelopeKindEntry {
    EnvelopeKind kind;
    std::string_view name;
    bool titles;
    bool connectionIds;
    bool text;
};

inline constexpr EnvelopeKindEntry envelopeKinds[] = {
    {EnvelopeKind::unitData, "unit data", true, false, true},
    {EnvelopeKind::connectRequest, "connect request", true, true, true},
    {EnvelopeKind::connectConfirm, "connect confirm", true, true, true},
    {EnvelopeKind::disconnectRequest, "disconnect request", true, true, true},
    {EnvelopeKind::disconnectConfirm, "disconnect confirm", true, true, true},
    {EnvelopeKind::connectionLost, "connection lost", true, true, false},
    {EnvelopeKind::data, "data", true, true, true},
    {EnvelopeKind::acknowledgement, "acknowledgement", false, false, false},
};

const EnvelopeKindEntry* findEnvelopeKind(std::uint8_t code);

struct Envelope {
    EnvelopeKind kind = EnvelopeKind::unitData;
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t base = 0;
    std::u16string sourceTitle;
    std::u16string destinationTitle;
    std::int32_t sourceConId = 0;
    std::int32_t destinationConId = 0;
    std::u16string text;

    bool operator==(const Envelope&) const = default;
};

// The header's size, and where the base sits in it.
inline constexpr std::size_t envelopeHeaderSize = 26;
inline constexpr std::size_t envelopeBaseOffset = 18;

// The largest text the format carries: a MiB under an MQTT packet's bound
// leaves room for the topic, the header and the titles.
inline constexpr std::size_t maxEnvelopeTextBytes = 255u * 1024 * 1024;

// Fields that the kind does not carry are not written, and read back as
// their defaults. A text longer than maxEnvelopeTextBytes in UTF-8 is the
// caller's to refuse before (the configuration bounds it far lower).
std::string encodeEnvelope(const Envelope& envelope);

// Rewrites the base of an encoded envelope in place, for a resend of a
// journalled entry. False when `bytes` is shorter than a header.
bool rewriteEnvelopeBase(std::string& bytes, std::uint64_t base);

struct DecodedEnvelope {
    std::optional<Envelope> envelope;
    std::string_view refusal;  // why not, when `envelope` is empty
};

DecodedEnvelope decodeEnvelope(std::string_view bytes, std::size_t maxTextBytes = maxEnvelopeTextBytes);

// What a batch costs beside the envelopes it carries.
inline constexpr std::size_t batchBytesBeside(std::size_t envelopes) { return 1 + 4 * envelopes; }

std::string encodeEnvelopeBatch(const std::vector<std::string>& envelopes);
bool isEnvelopeBatch(std::string_view bytes);

struct SplitBatch {
    std::vector<std::string_view> envelopes;  // into the batch's bytes
    std::string_view refusal;                 // why none, when empty
};

// The envelopes a batch carries, each still to be decoded.
SplitBatch splitEnvelopeBatch(std::string_view bytes);

}  // namespace kvos::bridge
