// MQTT 3.1.1 control packets as values, and the one place that turns them
// into bytes and back. Nothing here does I/O: serialize() writes a whole
// packet into a buffer, deserialize() reads one whole packet from a frame that
// FrameReader cut out of a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// The largest remaining length four length bytes can carry.
inline constexpr std::uint32_t maxRemainingLength = 268'435'455;
// Strings and binary fields carry a two-byte length.
inline constexpr std::size_t maxFieldLength = 65'535;
// What a SUBACK answers for a filter the broker refused.
inline constexpr std::uint8_t subscriptionRefused = 0x80;

struct Will {
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
    friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
    std::string clientId;
    bool cleanSession = true;
    std::uint16_t keepAliveSeconds = 0;
    std::optional<std::string> userName;
    std::optional<Bytes> password;
    std::optional<Will> will;
    friend bool operator==(const Connect&, const Connect&) = default;
};

// The CONNACK return codes.
enum class ConnectReturn : std::uint8_t {
    accepted = 0,
    badProtocolVersion = 1,
    identifierRejected = 2,
    serverUnavailable = 3,
    badUserNameOrPassword = 4,
    notAuthorized = 5,
};
const char* describe(ConnectReturn code);

struct Connack {
    bool sessionPresent = false;
    std::uint8_t returnCode = 0;
    friend bool operator==(const Connack&, const Connack&) = default;
};

struct Publish {
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool duplicate = false;
    std::uint16_t packetId = 0;  // only with QoS 1 and 2
    friend bool operator==(const Publish&, const Publish&) = default;
};

struct Puback {
    std::uint16_t packetId = 0;
    friend bool operator==(const Puback&, const Puback&) = default;
};

struct TopicFilter {
    std::string filter;
    std::uint8_t qos = 0;
    friend bool operator==(const TopicFilter&, const TopicFilter&) = default;
};

struct Subscribe {
    std::uint16_t packetId = 0;
    std::vector<TopicFilter> filters;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Suback {
    std::uint16_t packetId = 0;
    std::vector<std::uint8_t> returnCodes;
    friend bool operator==(const Suback&, const Suback&) = default;
};

struct Pingreq {
    friend bool operator==(const Pingreq&, const Pingreq&) = default;
};
struct Pingresp {
    friend bool operator==(const Pingresp&, const Pingresp&) = default;
};
struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

using Packet = std::variant<Connect, Connack, Publish, Puback, Subscribe, Suback, Pingreq, Pingresp, Disconnect>;

// A packet that cannot be written: a field longer than its length prefix
// holds, a body past the largest remaining length, a QoS outside 0..2.
class EncodeError : public std::length_error {
public:
    using std::length_error::length_error;
};

Bytes serialize(const Connect&);
Bytes serialize(const Connack&);
Bytes serialize(const Publish&);
Bytes serialize(const Puback&);
Bytes serialize(const Subscribe&);
Bytes serialize(const Suback&);
Bytes serialize(const Pingreq&);
Bytes serialize(const Pingresp&);
Bytes serialize(const Disconnect&);
Bytes serialize(const Packet&);

// The remaining length: one to four bytes, seven bits each, least
// significant first, the high bit saying another byte follows.
void writeRemainingLength(Bytes& out, std::uint32_t length);

struct RemainingLength {
    enum class Status { complete, incomplete, malformed } status = Status::incomplete;
    std::uint32_t value = 0;
    std::size_t size = 0;  // how many bytes it took
};
RemainingLength readRemainingLength(std::span<const std::uint8_t> bytes);

struct Decoded {
    std::optional<Packet> packet;
    std::string error;  // why the frame is not a packet, when it is not
};

// One whole packet: the fixed header, its remaining length and exactly that
// many bytes after it.
Decoded deserialize(std::span<const std::uint8_t> frame);

// Cuts whole packets out of a byte stream, refusing a malformed remaining
// length and a packet larger than the limit before buffering its body.
// Frames are read from a moving start and the bytes before it let go when
// more come, so a backlog of many packets costs its length, not its square.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t maxPacketSize = maxRemainingLength + 5) : maxPacketSize_(maxPacketSize) {}

    void append(std::span<const std::uint8_t> bytes);

    enum class Status { frame, needMore, malformed, tooLarge };
    // The next whole frame into `frame`, or why the stream cannot go on.
    Status next(Bytes& frame, std::string& error);

    void clear() { buffer_.clear(), start_ = 0; }

private:
    std::uint32_t maxPacketSize_;
    Bytes buffer_;
    std::size_t start_ = 0;  // where the next frame begins in buffer_
};

}  // namespace mqtt
