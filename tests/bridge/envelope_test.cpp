// The envelope between bridges and the UTF-8 it carries: every kind read
// back as written, and malformed payloads refused with their reason.

#include "bridge/envelope.h"
#include "bridge/titles.h"
#include "bridge/topics.h"
#include "bridge/utf8.h"
#include "mqtt/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

using namespace kvos::bridge;

namespace {

// Encodes and decodes envelopes and checks the results against a layout written out by hand. From
// kindsCarry, carried works out what should survive and encodedSize how many bytes it takes, so an
// encoder and a decoder that are wrong in the same way still fail. Malformed payloads are put
// together with bytes and header, and each has to give its exact reason. Batches, length limits,
// the UTF-8 conversion and stored seed files are checked in the same manner.
Envelope sample(EnvelopeKind kind) {
    Envelope envelope;
    envelope.kind = kind;
    envelope.epoch = 0x0123456789ABCDEFull;
    // Above 32 bits, so a number cut to its low half would read back as 2.
    envelope.sequence = 0xFFFFFFFF00000002ull;
    // One below the sequence number, since the decoder refuses a base outside 1 to the sequence
    // number.
    envelope.base = 0xFFFFFFFF00000001ull;
    // 7 code units but 8 bytes of UTF-8, and the next title is 6 units and 8 bytes, so a length
    // counted in units would come out wrong.
    envelope.sourceTitle = u"Alpha \u00e9";
    envelope.destinationTitle = u"Beta \u20ac";
    envelope.sourceConId = -7;
    envelope.destinationConId = 2147483647;
    // The last character is a surrogate pair in UTF-16 and 4 bytes in UTF-8: 22 units, 24 bytes.
    envelope.text = u"a text with | in it \U0001F600";
    return envelope;
}

// What each kind carries, written from the format's layout rather than read
// from the code's table, so a row changed there shows here.
struct Carries {
    EnvelopeKind kind;
    bool titles;
    bool connectionIds;
    bool text;
};

constexpr Carries kindsCarry[] = {
    {EnvelopeKind::unitData, true, false, true},
    {EnvelopeKind::connectRequest, true, true, true},
    {EnvelopeKind::connectConfirm, true, true, true},
    {EnvelopeKind::disconnectRequest, true, true, true},
    {EnvelopeKind::disconnectConfirm, true, true, true},
    {EnvelopeKind::connectionLost, true, true, false},
    {EnvelopeKind::data, true, true, true},
    {EnvelopeKind::acknowledgement, false, false, false},
};

const Carries& carriesOf(EnvelopeKind kind) {
    for (const auto& entry : kindsCarry)
        if (entry.kind == kind) return entry;
    // A kind without a row fails loudly instead of being checked against another kind's layout.
    throw std::invalid_argument("a kind this test does not know");
}

// What the kind does not carry reads back as the default.
Envelope carried(Envelope envelope) {
    const Carries& kind = carriesOf(envelope.kind);
    if (!kind.titles) envelope.sourceTitle.clear(), envelope.destinationTitle.clear();
    if (!kind.connectionIds) envelope.sourceConId = envelope.destinationConId = 0;
    if (!kind.text) envelope.text.clear();
    return envelope;
}

// The bytes an envelope takes: the header, then each field the kind carries.
std::size_t encodedSize(const Envelope& envelope) {
    const Carries& kind = carriesOf(envelope.kind);
    // For sample's data envelope: 26 for the header, 2 + 8 twice for the titles, 4 + 4 for the ids
    // and 4 + 24 for the text make 82. An acknowledgement is the header alone.
    std::size_t size = envelopeHeaderSize;
    if (kind.titles) size += 2 + toUtf8(envelope.sourceTitle).size() + 2 + toUtf8(envelope.destinationTitle).size();
    if (kind.connectionIds) size += 4 + 4;
    if (kind.text) size += 4 + toUtf8(envelope.text).size();
    return size;
}

// Takes ints, as 0xFF in braces would be a forbidden narrowing to a signed char, and returns a
// std::string, as a zero byte would end a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A header of version 1 for a kind, epoch 1, sequence 1, base 1.
std::string header(int kind) {
    // The version is at offset 0, the kind at 1, and three 64-bit numbers follow at 2, 10 and 18,
    // highest byte first: 26 bytes.
    return bytes({1, kind, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
}

}  // namespace

TEST(Envelope, EveryKindReadsBackWhatItCarries) {
    ASSERT_EQ(std::size(envelopeKinds), std::size(kindsCarry)) << "a kind this test does not know";
    for (const auto& kind : envelopeKinds) {
        SCOPED_TRACE(kind.name);
        Envelope written = sample(kind.kind);
        // carried leaves the base alone, so the value an acknowledgement should read back with is
        // set before it is written.
        if (kind.kind == EnvelopeKind::acknowledgement) written.base = 0;
        const std::string encoded = encodeEnvelope(written);
        // Measured before decoding: a field written too wide and read back just as wide would pass
        // the comparison below.
        EXPECT_EQ(encoded.size(), encodedSize(written));
        const DecodedEnvelope read = decodeEnvelope(encoded);
        ASSERT_TRUE(read.envelope) << read.refusal;
        EXPECT_EQ(*read.envelope, carried(written));
    }
}

TEST(Envelope, HeaderIsBigEndianAtFixedOffsets) {
    const std::string encoded = encodeEnvelope(sample(EnvelopeKind::data));
    // Literal bytes pin the format that another bridge has to read. 10 is the number of the data
    // kind; epoch, sequence and base follow.
    EXPECT_EQ(encoded.substr(0, envelopeHeaderSize),
              bytes({1, 10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0xFF,
                     0xFF, 0xFF, 0xFF, 0, 0, 0, 1}));
}

TEST(Envelope, EmptyTitlesAndTextSurvive) {
    Envelope written = sample(EnvelopeKind::unitData);
    written.sourceTitle.clear();
    // An empty field keeps its length: 26 for the header, 2 for the source title, 2 + 8 for the
    // destination and 4 for the text make 42 bytes.
    written.text.clear();
    const DecodedEnvelope read = decodeEnvelope(encodeEnvelope(written));
    ASSERT_TRUE(read.envelope) << read.refusal;
    EXPECT_EQ(*read.envelope, carried(written));
}

TEST(Envelope, RewrittenBaseIsReadBack) {
    std::string encoded = encodeEnvelope(sample(EnvelopeKind::unitData));
    // Changes an envelope that is already encoded. The new base equals the sequence number, the
    // highest the decoder accepts.
    ASSERT_TRUE(rewriteEnvelopeBase(encoded, 0xFFFFFFFF00000002ull));
    EXPECT_EQ(decodeEnvelope(encoded).envelope->base, 0xFFFFFFFF00000002ull);
    std::string tooShort = "\x01";
    EXPECT_FALSE(rewriteEnvelopeBase(tooShort, 1));
}

TEST(Envelope, MalformedPayloadsAreRefusedWithTheirReason) {
    const std::string unitHeader = header(0);
    // Each title stands behind a two-byte length. After unitHeader this is a valid start, so a
    // case gets as far as the text with nothing else wrong.
    const std::string titles = bytes({0, 1, 'A', 0, 1, 'B'});
    static const struct {
        const char* name;
        // The order of checks shows here: "unknown kind" is two bytes long, yet is refused for its
        // kind and not for the missing header. In "title too long" all 4097 bytes (0x1001) are
        // present, so the limit refuses it and not the end of the payload.
        std::string payload;
        std::string_view refusal;
    } cases[] = {
        {"empty", "", "the envelope is empty"},
        {"version 2", bytes({2, 0}), "the envelope's version is not 1"},
        {"unknown kind", bytes({1, 3}), "the envelope's kind is unknown"},
        {"header cut short", header(0).substr(0, 20), "the header runs past the end"},
        {"sequence 0", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + std::string(16, '\0'), "a stream's numbers start at 1"},
        {"base past sequence", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}),
         "the base is not between 1 and the sequence number"},
        {"title length past the end", unitHeader + bytes({0, 9, 'A'}), "the source title runs past the end"},
        {"title too long", unitHeader + bytes({0x10, 0x01}) + std::string(0x1001, 'a'), "the source title is too long"},
        {"destination missing", unitHeader + bytes({0, 1, 'A'}), "the destination title runs past the end"},
        {"title not UTF-8", unitHeader + bytes({0, 1, 0xFF, 0, 0}), "the source title is not UTF-8"},
        {"text length past the end", unitHeader + titles + bytes({0, 0, 0, 5, 'a'}), "the text runs past the end"},
        {"text not UTF-8", unitHeader + titles + bytes({0, 0, 0, 2, 0xC0, 0x80}), "the text is not UTF-8"},
        {"trailing byte", unitHeader + titles + bytes({0, 0, 0, 0, 0}), "bytes follow the last field"},
        {"ids cut short", header(10) + titles + bytes({0, 0, 0, 1, 0}), "the destination id runs past the end"},
        {"acknowledgement with more", header(64) + "x", "bytes follow the last field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedEnvelope read = decodeEnvelope(c.payload);
        EXPECT_FALSE(read.envelope);
        EXPECT_EQ(read.refusal, c.refusal);
    }
}

// The version 1 decoder (an older bridge's) refuses a batch as another version.
TEST(Envelope, ABatchCarriesItsEnvelopesInOrderAndABrokenOneIsRefused) {
    // The third entry is empty on purpose: splitting goes by lengths and leaves the judging of the
    // content to decodeEnvelope.
    const std::vector<std::string> carried = {encodeEnvelope(sample(EnvelopeKind::unitData)),
                                              encodeEnvelope(sample(EnvelopeKind::data)), std::string()};
    const std::string batch = encodeEnvelopeBatch(carried);
    EXPECT_EQ(batch.size(), batchBytesBeside(3) + carried[0].size() + carried[1].size());
    const SplitBatch split = splitEnvelopeBatch(batch);
    ASSERT_EQ(split.envelopes.size(), 3u);
    for (std::size_t i = 0; i < carried.size(); ++i) EXPECT_EQ(split.envelopes[i], carried[i]);
    EXPECT_EQ(decodeEnvelope(split.envelopes[1]).envelope, sample(EnvelopeKind::data));
    EXPECT_EQ(decodeEnvelope(batch).refusal, "the envelope's version is not 1");

    static const struct {
        const char* name;
        std::string payload;
        std::string_view refusal;
    } broken[] = {
        {"an envelope", carried[0], "the payload is not a batch"},
        {"no envelope", bytes({2}), "the batch is empty"},
        {"length cut short", bytes({2, 0, 0}), "a batch's envelope length runs past the end"},
        {"envelope cut short", batch.substr(0, batchBytesBeside(2) + carried[0].size() + 3),
         "a batch's envelope runs past the end"},
        {"length past the end", bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 1}), "a batch's envelope runs past the end"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        const SplitBatch read = splitEnvelopeBatch(c.payload);
        // A broken batch gives nothing at all, even in "envelope cut short", where the first
        // envelope is whole.
        EXPECT_TRUE(read.envelopes.empty());
        EXPECT_EQ(read.refusal, c.refusal);
    }
}

TEST(Envelope, TextLongerThanTheReadersLimitIsRefused) {
    Envelope written = sample(EnvelopeKind::unitData);
    written.text = std::u16string(100, u'x');
    const std::string encoded = encodeEnvelope(written);
    // 100 ASCII letters are 100 bytes, and the limit itself is still allowed: 100 passes and 99
    // refuses.
    EXPECT_TRUE(decodeEnvelope(encoded, 100).envelope);
    EXPECT_EQ(decodeEnvelope(encoded, 99).refusal, "the text is longer than the limit");
}

// The longest text the format carries, between the longest titles, goes to
// the broker in one PUBLISH under the longest stream topic.
TEST(Envelope, TheLongestTextFitsOnePublish) {
    Envelope longest = sample(EnvelopeKind::unitData);
    longest.sourceTitle = longest.destinationTitle = std::u16string(maxTitleBytes, u'T');
    // Left empty and added below as a number, which spares the test a text of the largest size.
    // The text's own four-byte length is still in the encoded envelope.
    longest.text.clear();
    const std::string desk(64, 'd');
    // What MQTT's remaining length counts: a 2-byte length and the topic, a 2-byte packet
    // identifier, then the payload.
    const std::size_t publish = 2 + streamTopic(desk, desk).size() + 2 + encodeEnvelope(longest).size() +
                                maxEnvelopeTextBytes;
    EXPECT_LE(publish, mqtt::maxRemainingLength);
}

TEST(Utf8, ConvertsBothWaysAndReplacesLoneSurrogates) {
    static const struct {
        // The third and fourth rows stand on both sides of each border where UTF-8 needs one more
        // byte: U+007F and U+0080, U+07FF and U+0800, U+FFFF and U+10000. The last row is a single
        // NUL, which must not end the text.
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {std::u16string(1, char16_t(0)), std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf8(c.text), c.utf8);
        EXPECT_EQ(utf8Length(c.text), c.utf8.size());
        EXPECT_EQ(fromUtf8(c.utf8), c.text);
    }
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xDBFF)};
    // Each lone surrogate becomes EF BF BD, which is U+FFFD. The literal is split before the b,
    // which would otherwise be read as one more hex digit.
    EXPECT_EQ(toUtf8(lone), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8Length(lone), 11u);
}

TEST(Utf8, IllFormedBytesAreRefusedAtTheirOffset) {
    static const struct {
        const char* name;
        std::string bytes;
        // The offset is where the bad sequence starts, not the byte that spoils it: "lead then
        // ASCII" gives 0 although the '(' is at 1.
        std::size_t badAt;
    } cases[] = {
        {"continuation without lead", "ab\x80", 2},
        {"overlong slash", "\xc0\xaf", 0},
        {"overlong three bytes", "x\xe0\x80\xaf", 1},
        {"encoded surrogate", "\xed\xa0\x80", 0},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"lead F8", "\xf8\x88\x80\x80\x80", 0},
        {"cut short", "ok\xe2\x82", 2},
        {"lead then ASCII", "\xc3(", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 99, so an offset that was not written fails the comparison.
        std::size_t badAt = 99;
        EXPECT_FALSE(fromUtf8(c.bytes, &badAt));
        EXPECT_EQ(badAt, c.badAt);
    }
}

TEST(Envelope, SeedsWrittenFromTheLayoutAreRead) {
    std::size_t seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(KVOS_ENVELOPE_SEEDS)) {
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        // Braces, because with parentheses this would be read as the declaration of a function.
        const std::string payload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const DecodedEnvelope read = decodeEnvelope(payload);
        ASSERT_TRUE(read.envelope) << read.refusal;
        EXPECT_EQ(read.envelope->epoch, 0x0123456789ABCDEFull);
        if (read.envelope->kind != EnvelopeKind::acknowledgement) {
            EXPECT_EQ(read.envelope->sourceTitle, u"Alpha");
        }
        ++seeds;
    }
    // Eight kinds and two more make 10 files. Without this count an empty directory would pass;
    // adding or removing a seed means changing it.
    EXPECT_EQ(seeds, std::size(envelopeKinds) + 2);
}
