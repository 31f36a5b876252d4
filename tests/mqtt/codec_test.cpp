// The packet codec: remaining lengths at every boundary, each packet kind
// against the bytes the protocol gives, and frames the decoder must refuse.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/codec.h"

namespace {

using mqtt::Bytes;

// Comparing this text instead of raw bytes makes a failed check print readable wire data. The high
// half of a byte goes first, so 0x3A becomes "3a"; empty input gives an empty string.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Copies the characters as they are, with no length in front, so a caller that needs the
// protocol's two-byte length writes it itself, as in {0, 3}, text("bye").
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// Lets literal header bytes and text() pieces stand side by side in one expected frame. A braced
// part such as {0, 9} is taken as the two bytes 0 and 9, not as a count and a fill value.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Lengths are in base 128, lowest seven bits first, with the high bit set while another byte
// follows. So 127 fits in 7F, while 128 is 0 + 1 * 128 and becomes 80 01. The table holds the
// smallest and largest value of each encoded size.
TEST(MqttRemainingLength, EveryBoundaryEncodesAndDecodes) {
    static const struct {
        std::uint32_t length;
        Bytes encoded;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        Bytes out;
        mqtt::writeRemainingLength(out, c.length);
        EXPECT_EQ(hex(out), hex(c.encoded)) << "length " << c.length;
        const auto read = mqtt::readRemainingLength(c.encoded);
        EXPECT_EQ(read.status, mqtt::RemainingLength::Status::complete) << "length " << c.length;
        EXPECT_EQ(read.value, c.length) << "length " << c.length;
        // The size counts the length bytes only, which tells a caller where the packet body
        // starts.
        EXPECT_EQ(read.size, c.encoded.size()) << "length " << c.length;
    }
}

TEST(MqttRemainingLength, PastTheLargestIsRefused) {
    // 268435456 is 128 to the fourth power, the first value that would need a fifth byte. The
    // buffer is shared by both calls and must still be empty afterwards, so the range has to be
    // checked before anything is written.
    Bytes out;
    EXPECT_THROW(mqtt::writeRemainingLength(out, 268435456), mqtt::EncodeError);
    EXPECT_THROW(mqtt::writeRemainingLength(out, 0xFFFFFFFF), mqtt::EncodeError);
    EXPECT_TRUE(out.empty());
}

// Incomplete means more input could still finish the number; malformed means no further input can.
// The fourth byte decides: if its high bit is set the answer is malformed at once, even though no
// fifth byte has arrived.
TEST(MqttRemainingLength, ReadingStopsAtFourBytes) {
    using Status = mqtt::RemainingLength::Status;
    static const struct {
        Bytes bytes;
        Status status;
    } cases[] = {
        {{}, Status::incomplete},
        {{0x80}, Status::incomplete},
        {{0xFF, 0xFF, 0xFF}, Status::incomplete},
        {{0xFF, 0xFF, 0xFF, 0xFF}, Status::malformed},        // a fifth byte would follow
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, Status::malformed},  // and does
        {{0x80, 0x80, 0x80, 0x80, 0x01}, Status::malformed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt::readRemainingLength(c.bytes).status, c.status) << hex(c.bytes);
}

// Each kind written as the protocol lays it out, and read back the same.
TEST(MqttCodec, PacketsMatchTheirWireForm) {
    mqtt::Connect full;
    full.clientId = "desk-A";
    full.cleanSession = false;
    full.keepAliveSeconds = 60;
    full.userName = "alice";
    // The zero and 0xFF bytes show that a password is carried as binary data: it is neither cut at
    // a zero nor held to UTF-8.
    full.password = Bytes{0x00, 0xFF, 's'};
    full.will = mqtt::Will{"kvos/gone", text("bye"), 1, true};
    // The keep-alive is left at its default, which the expected bytes show as 0. The length 12 is
    // the 10 fixed bytes plus the two-byte length of an empty client id.
    mqtt::Connect bare;
    bare.clientId = "";
    bare.cleanSession = true;

    // In the full CONNECT, 0xEC is user name 0x80, password 0x40, will retain 0x20, will QoS 1 as
    // 0x08 and will 0x04, with the clean session bit 0x02 clear. Its length 46 is 10 fixed bytes
    // plus 8 for the client id, 11 and 5 for the will, 7 for the user name and 5 for the password.
    const struct {
        const char* name;
        mqtt::Packet packet;
        // PUBLISH keeps its flags in the low half of the first byte: 0x3A is type 3 with duplicate
        // 8 and QoS 1 as 2, and 0x31 has only retain. Packet ids go high byte first, and a QoS 0
        // PUBLISH has none, so its length is 2 + 3 + 2 = 7.
        Bytes wire;
    } cases[] = {
        {"CONNECT with will, user and password", full,
         join({{0x10, 46, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xEC, 0, 60, 0, 6}, text("desk-A"), {0, 9}, text("kvos/gone"),
               {0, 3}, text("bye"), {0, 5}, text("alice"), {0, 3, 0x00, 0xFF, 's'}})},
        {"CONNECT, clean, empty client id", bare, {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 0}},
        {"CONNACK, session present", mqtt::Connack{true, 0}, {0x20, 2, 1, 0}},
        {"CONNACK 5", mqtt::Connack{false, 5}, {0x20, 2, 0, 5}},
        {"PUBLISH QoS 0 retained", mqtt::Publish{"a/b", text("hi"), 0, true, false, 0}, join({{0x31, 7, 0, 3}, text("a/b"), text("hi")})},
        {"PUBLISH QoS 1 duplicate", mqtt::Publish{"t", {}, 1, false, true, 0x1234}, {0x3A, 5, 0, 1, 't', 0x12, 0x34}},
        {"PUBACK", mqtt::Puback{7}, {0x40, 2, 0, 7}},
        {"SUBSCRIBE two filters", mqtt::Subscribe{9, {{"a/#", 1}, {"b/+", 0}}}, join({{0x82, 14, 0, 9, 0, 3}, text("a/#"), {1, 0, 3}, text("b/+"), {0}})},
        {"SUBACK granted and refused", mqtt::Suback{9, {1, 0x80}}, {0x90, 4, 0, 9, 1, 0x80}},
        {"PINGREQ", mqtt::Pingreq{}, {0xC0, 0}},
        {"PINGRESP", mqtt::Pingresp{}, {0xD0, 0}},
        {"DISCONNECT", mqtt::Disconnect{}, {0xE0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(mqtt::serialize(c.packet)), hex(c.wire)) << c.name;
        const mqtt::Decoded decoded = mqtt::deserialize(c.wire);
        // Has to stop the test on failure, because the next check dereferences the packet.
        ASSERT_TRUE(decoded.packet) << c.name << ": " << decoded.error;
        EXPECT_TRUE(*decoded.packet == c.packet) << c.name;
    }
}

TEST(MqttCodec, LargePublishUsesAFourByteLength) {
    const mqtt::Publish big{"t", Bytes(2097152, 'x'), 1, false, false, 1};
    const Bytes wire = mqtt::serialize(big);
    // One type byte, four length bytes, three for the topic with its length, two for the packet
    // id, then the payload.
    ASSERT_EQ(wire.size(), 1 + 4 + 3 + 2 + big.payload.size());
    // The remaining length is 2097152 + 3 + 2 = 2097157. Its lowest seven bits are 5, sent as 85
    // because more follows; the next two groups are zero, and the last is 1.
    EXPECT_EQ(hex(Bytes(wire.begin(), wire.begin() + 5)), "32 85 80 80 01");
    const mqtt::Decoded decoded = mqtt::deserialize(wire);
    ASSERT_TRUE(decoded.packet) << decoded.error;
    EXPECT_TRUE(*decoded.packet == mqtt::Packet{big});
}

// The encoder holds to the same limits as the decoder, so a bad packet throws instead of reaching
// the wire. A topic of 65536 bytes is one more than its two-byte length can express.
TEST(MqttCodec, UnwritablePacketsAreRefused) {
    mqtt::Connect passwordOnly;
    passwordOnly.password = Bytes{1};
    const struct {
        const char* name;
        mqtt::Packet packet;
    } cases[] = {
        {"topic of 65536 bytes", mqtt::Publish{std::string(65536, 't'), {}, 0, false, false, 0}},
        {"QoS 3", mqtt::Publish{"t", {}, 3, false, false, 1}},
        {"password without user name", passwordOnly},
        {"filter QoS 3", mqtt::Subscribe{1, {{"t", 3}}}},
    };
    for (const auto& c : cases) EXPECT_THROW(mqtt::serialize(c.packet), mqtt::EncodeError) << c.name;
}

// Matching part of the error text shows that a frame was refused for the intended reason and not
// for some other slip in its bytes. For example, C0 AF is '/' spelled in two bytes, ED A0 80 is
// the surrogate U+D800, and connect flags 0x42 set password and clean session without a user name.
TEST(MqttCodec, MalformedFramesAreRefusedWithTheirReason) {
    const struct {
        const char* name;
        Bytes frame;
        const char* reason;
    } cases[] = {
        {"reserved type 0", {0x00, 0}, "reserved packet type 0"},
        {"reserved type 15", {0xF0, 0}, "reserved packet type 15"},
        {"PUBACK with flags", {0x41, 2, 0, 1}, "wrong fixed header flags"},
        {"SUBSCRIBE without 0010", {0x80, 6, 0, 1, 0, 1, 't', 1}, "wrong fixed header flags"},
        {"length longer than frame", {0x40, 3, 0, 1}, "does not match"},
        {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "malformed remaining length"},
        {"CONNACK too long", {0x20, 3, 0, 0, 0}, "bytes after its last field"},
        {"CONNACK reserved flags", {0x20, 2, 2, 0}, "reserved CONNACK flags"},
        {"CONNACK code 6", {0x20, 2, 0, 6}, "unknown CONNACK return code"},
        {"CONNACK refused with session", {0x20, 2, 1, 5}, "session present on a refused"},
        {"PUBLISH QoS 3", {0x36, 5, 0, 1, 't', 0, 1}, "QoS 3"},
        {"PUBLISH QoS 0 duplicate", {0x38, 3, 0, 1, 't'}, "duplicate flag on a QoS 0"},
        {"PUBLISH packet id 0", {0x32, 5, 0, 1, 't', 0, 0}, "packet id 0"},
        {"PUBLISH topic past the end", {0x30, 3, 0, 9, 't'}, "runs past the packet's end"},
        {"PUBLISH without packet id", {0x32, 3, 0, 1, 't'}, "truncated before packet id"},
        {"PUBLISH wildcard topic", {0x30, 3, 0, 1, '#'}, "wildcard"},
        {"PUBLISH empty topic", {0x30, 2, 0, 0}, "empty topic"},
        {"PUBLISH topic with U+0000", {0x30, 4, 0, 2, 'a', 0}, "UTF-8"},
        {"PUBLISH topic with a lone continuation", {0x30, 3, 0, 1, 0x80}, "UTF-8"},
        {"PUBLISH topic with an overlong slash", {0x30, 4, 0, 2, 0xC0, 0xAF}, "UTF-8"},
        {"PUBLISH topic with a surrogate", {0x30, 5, 0, 3, 0xED, 0xA0, 0x80}, "UTF-8"},
        {"PUBLISH topic cut in a character", {0x30, 4, 0, 2, 'a', 0xE2}, "UTF-8"},
        {"PUBACK id 0", {0x40, 2, 0, 0}, "packet id 0"},
        {"PUBACK short", {0x40, 1, 0}, "truncated"},
        {"SUBACK without codes", {0x90, 2, 0, 1}, "without a return code"},
        {"SUBACK code 3", {0x90, 3, 0, 1, 3}, "return code is not"},
        {"SUBSCRIBE without filters", {0x82, 2, 0, 1}, "without a topic filter"},
        {"PINGRESP with a body", {0xD0, 1, 0}, "bytes after"},
        {"PUBREC (QoS 2)", {0x50, 2, 0, 1}, "not supported"},
        {"CONNECT protocol 3", join({{0x10, 12, 0, 4}, text("MQTT"), {3, 2, 0, 0, 0, 0}}), "protocol level"},
        {"CONNECT reserved flag", join({{0x10, 12, 0, 4}, text("MQTT"), {4, 3, 0, 0, 0, 0}}), "reserved connect flag"},
        {"CONNECT password alone", join({{0x10, 14, 0, 4}, text("MQTT"), {4, 0x42, 0, 0, 0, 0, 0, 0}}), "password without"},
        {"empty frame", {}, "empty frame"},
    };
    for (const auto& c : cases) {
        const mqtt::Decoded decoded = mqtt::deserialize(c.frame);
        EXPECT_FALSE(decoded.packet) << c.name;
        EXPECT_NE(decoded.error.find(c.reason), std::string::npos) << c.name << ": got \"" << decoded.error << "\"";
    }
}

TEST(MqttFrameReader, CutsPacketsFromAStreamByteByByte) {
    // The middle packet has a remaining length of 305, which takes two bytes, so feeding single
    // bytes also splits a length field.
    const Bytes stream = join({mqtt::serialize(mqtt::Connack{false, 0}), mqtt::serialize(mqtt::Publish{"a", Bytes(300, 'p'), 1, false, false, 4}),
                               mqtt::serialize(mqtt::Pingresp{})});
    mqtt::FrameReader reader;
    std::vector<Bytes> frames;
    Bytes frame;
    std::string error;
    for (const std::uint8_t byte : stream) {
        // The byte lives for one pass of the loop only, so the reader has to keep its own copy of
        // what it is given.
        reader.append(std::span(&byte, 1));
        while (reader.next(frame, error) == mqtt::FrameReader::Status::frame) frames.push_back(frame);
    }
    // The loop above ends on an error just as it does on needMore, so this count is what exposes a
    // reader that gave up early. It also guards the indexing below.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].size(), 1 + 2 + 3 + 2 + 300u);
    EXPECT_EQ(join({frames[0], frames[1], frames[2]}), stream);
}

// A backlog read at once, as after a broker hands over a stored queue, and
// a packet split across reads after it: each frame whole and in order.
TEST(MqttFrameReader, ABacklogOfManyPacketsInOneBufferComesBackWholeAndInOrder) {
    std::vector<Bytes> packets;
    // Ids start at 1 because the decoder refuses 0 at QoS 1. Payloads run from 0 to 6 bytes, so
    // frame boundaries fall at uneven distances.
    for (std::uint16_t id = 1; id <= 20000; ++id)
        packets.push_back(mqtt::serialize(mqtt::Publish{"t/" + std::to_string(id), Bytes(id % 7, 'p'), 1, false, false, id}));
    Bytes backlog;
    for (const Bytes& packet : packets) backlog.insert(backlog.end(), packet.begin(), packet.end());
    const Bytes large = mqtt::serialize(mqtt::Publish{"large", Bytes(100000, 'L'), 0, false, false, 0});
    mqtt::FrameReader reader;
    reader.append(backlog);
    // Ten bytes hold the type, a three-byte length, the topic length and "larg", so the header is
    // complete while the topic is cut.
    reader.append(std::span(large).first(10));
    std::vector<Bytes> frames;
    Bytes frame;
    std::string error;
    while (reader.next(frame, error) == mqtt::FrameReader::Status::frame) frames.push_back(frame);
    // Equality also shows that the partial large packet at the end was held back and not returned
    // as a frame.
    ASSERT_EQ(frames, packets);
    reader.append(std::span(large).subspan(10));
    ASSERT_EQ(reader.next(frame, error), mqtt::FrameReader::Status::frame);
    EXPECT_EQ(frame, large);
    // Nothing may be left over once the last frame is taken.
    EXPECT_EQ(reader.next(frame, error), mqtt::FrameReader::Status::needMore);
}

// The limit applies as soon as the length can be read, so the reader never has to collect the
// announced body before refusing it.
TEST(MqttFrameReader, RefusesAnOversizedPacketFromItsHeaderAlone) {
    mqtt::FrameReader reader(1024);
    const Bytes header{0x30, 0xFF, 0xFF, 0xFF, 0x7F};  // 268435455 bytes announced, none sent
    reader.append(header);
    Bytes frame;
    std::string error;
    EXPECT_EQ(reader.next(frame, error), mqtt::FrameReader::Status::tooLarge);
    EXPECT_NE(error.find("exceeds the limit of 1024"), std::string::npos) << error;

    // Four length bytes that all ask for another are enough for a refusal; answering needMore here
    // would leave the caller waiting on a stream that cannot recover.
    mqtt::FrameReader fifth;
    fifth.append(Bytes{0x30, 0x80, 0x80, 0x80, 0x80});
    EXPECT_EQ(fifth.next(frame, error), mqtt::FrameReader::Status::malformed);
    EXPECT_EQ(error, "malformed remaining length");
}

}  // namespace
