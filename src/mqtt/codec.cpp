#include "mqtt/codec.h"

#include <string_view>

namespace mqtt {

const char* describe(ConnectReturn code) {
    switch (code) {
    case ConnectReturn::accepted: return "connection accepted";
    case ConnectReturn::badProtocolVersion: return "the broker does not speak MQTT 3.1.1";
    case ConnectReturn::identifierRejected: return "the broker rejected the client id";
    case ConnectReturn::serverUnavailable: return "the broker is unavailable";
    case ConnectReturn::badUserNameOrPassword: return "bad user name or password";
    case ConnectReturn::notAuthorized: return "not authorized (user name or password refused)";
    }
    // Reached when a number without an enumerator was cast to ConnectReturn.
    return "unknown CONNACK return code";
}

namespace {

constexpr std::string_view protocolName = "MQTT";
constexpr std::uint8_t protocolLevel = 4;

// Connect flags.
constexpr std::uint8_t flagCleanSession = 0x02, flagWill = 0x04, flagWillRetain = 0x20, flagPassword = 0x40,
                       flagUserName = 0x80, flagReserved = 0x01;

// The type fills the high four bits and the flags the low four, so SUBSCRIBE (8) with flags 2
// gives 0x82.
std::uint8_t firstByte(PacketType type, std::uint8_t flags = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

// A packet's variable header and payload, written first so that its length
// is known before the fixed header goes in front.
class Body {
public:
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    // MQTT sends the high byte first, whatever the machine's own order: 300 goes out as 0x01 0x2C.
    void u16(std::uint16_t value) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    // Writes a two-byte length and then the bytes. The size is checked before the cast, which
    // would otherwise cut it to 16 bits and put a wrong length in front of the data. `what` only
    // names the field in the error.
    void field(std::span<const std::uint8_t> value, const char* what) {
        if (value.size() > maxFieldLength) throw EncodeError(std::string(what) + " is longer than 65535 bytes");
        u16(static_cast<std::uint16_t>(value.size()));
        raw(value);
    }
    void string(std::string_view value, const char* what) {
        field({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}, what);
    }
    void raw(std::span<const std::uint8_t> value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

    // Builds the finished packet and leaves the body as it was. The limit is checked on the full
    // size before it is narrowed to 32 bits.
    Bytes packet(std::uint8_t first) const {
        if (bytes_.size() > maxRemainingLength) throw EncodeError("packet body exceeds the largest remaining length");
        Bytes out;
        // Room for the first byte and at most four length digits, so the appends below need no
        // second allocation.
        out.reserve(bytes_.size() + 5);
        out.push_back(first);
        writeRemainingLength(out, static_cast<std::uint32_t>(bytes_.size()));
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    Bytes bytes_;
};

void checkQos(std::uint8_t qos) {
    if (qos > 2) throw EncodeError("QoS must be 0, 1 or 2");
}

// Reads a packet's body field by field; the first fault sticks and every
// later read gives nothing.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Later reasons are dropped, since they would mostly follow from the first. Failure is known
    // only by a non-empty error_, so `why` must not be empty.
    void fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
    }
    // Giving 0 after a fault is what makes the fault stick: byte() and u16() then take their
    // failing path, loops over left() end, and expectEnd() adds nothing.
    std::size_t left() const { return failed() ? 0 : body_.size() - at_; }

    std::uint8_t byte(const char* what) {
        // The comma expression records the fault and then returns 0, so a caller may read several
        // fields in a row and ask failed() once.
        if (left() < 1) return fail(std::string("truncated before ") + what), 0;
        return body_[at_++];
    }
    std::uint16_t u16(const char* what) {
        if (left() < 2) return fail(std::string("truncated before ") + what), 0;
        const auto value = static_cast<std::uint16_t>(body_[at_] << 8 | body_[at_ + 1]);
        at_ += 2;
        return value;
    }
    // If the length itself cannot be read, size and left() are both 0, the check passes and an
    // empty value is returned with the first fault kept. A declared size is compared with what is
    // left before anything is copied.
    Bytes field(const char* what) {
        const std::uint16_t size = u16(what);
        if (left() < size) return fail(std::string(what) + " runs past the packet's end"), Bytes{};
        Bytes value(body_.begin() + static_cast<std::ptrdiff_t>(at_), body_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return value;
    }
    // Ill-formed text is still returned, so a caller has to look at failed() before it relies on
    // the value.
    std::string string(const char* what) {
        const Bytes value = field(what);
        if (!failed() && !wellFormedUtf8(value)) fail(std::string(what) + " is not well-formed UTF-8");
        return {value.begin(), value.end()};
    }
    // For a last field that has no length of its own: it takes all that remains, possibly nothing,
    // and leaves the reader at the end.
    Bytes rest() {
        if (failed()) return {};
        Bytes value(body_.begin() + static_cast<std::ptrdiff_t>(at_), body_.end());
        at_ = body_.size();
        return value;
    }
    void expectEnd(const char* packet) {
        if (left() != 0) fail(std::string(packet) + " has bytes after its last field");
    }

private:
    // UTF-8 as MQTT strings must be: no overlong form, no surrogate, nothing
    // past U+10FFFF, and no U+0000.
    static bool wellFormedUtf8(const Bytes& text) {
        // Decodes one character a round. The lead byte tells how many continuation bytes follow
        // and gives the top bits, and each continuation byte adds six more: E2 82 AC starts with
        // 2, becomes 0x82 and ends as 0x20AC.
        for (std::size_t i = 0; i < text.size();) {
            const std::uint8_t lead = text[i];
            std::size_t extra;
            std::uint32_t code;
            if (lead == 0) return false;
            if (lead < 0x80) { ++i; continue; }
            if ((lead & 0xE0) == 0xC0) extra = 1, code = lead & 0x1F;
            else if ((lead & 0xF0) == 0xE0) extra = 2, code = lead & 0x0F;
            else if ((lead & 0xF8) == 0xF0) extra = 3, code = lead & 0x07;
            else return false;
            // i + extra is the index of the character's last byte, so this must come before the
            // loop that reads up to it.
            if (i + extra >= text.size()) return false;
            for (std::size_t k = 1; k <= extra; ++k) {
                if ((text[i + k] & 0xC0) != 0x80) return false;
                code = code << 6 | (text[i + k] & 0x3F);
            }
            static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
            // `smallest` is indexed by the number of continuation bytes and holds the least code
            // that needs that many. C0 80 decodes to 0, which is below 0x80, so it is refused as
            // overlong.
            if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
            i += extra + 1;
        }
        return true;
    }

    // A view, not a copy: the frame must outlive the Reader. The fields handed out are copies and
    // may outlive both.
    std::span<const std::uint8_t> body_;
    std::size_t at_ = 0;
    std::string error_;
};

Decoded refused(std::string why) { return {std::nullopt, std::move(why)}; }

// The last step of most read functions: a fault the Reader recorded on the way wins over the
// packet built from it, so half-read values do not get out.
template <class P>
Decoded outcome(Reader& in, P&& packet) {
    if (in.failed()) return refused(in.error());
    return {Packet{std::forward<P>(packet)}, {}};
}

// Reads the fixed part first, because its flags decide which payload fields follow. Those fields
// carry no tag and are told apart by position alone, so the order client id, will topic, will
// message, user name, password must stay the same as in serialize().
Decoded readConnect(Reader& in) {
    Connect connect;
    const std::string name = in.string("protocol name");
    const std::uint8_t level = in.byte("protocol level");
    const std::uint8_t flags = in.byte("connect flags");
    connect.keepAliveSeconds = in.u16("keep alive");
    // Without this check a cut-off packet would be judged on the zeros and empty strings that
    // failed reads return, and the reason would be misleading.
    if (in.failed()) return refused(in.error());
    if (name != protocolName) return refused("protocol name is not MQTT");
    if (level != protocolLevel) return refused("protocol level is not 4 (MQTT 3.1.1)");
    if (flags & flagReserved) return refused("reserved connect flag is set");
    // Bits 3 and 4 hold the will's QoS: flags 0x0E give 1, with the will and clean session bits
    // set beside it.
    const std::uint8_t willQos = (flags >> 3) & 0x03;
    if (!(flags & flagWill) && (willQos != 0 || (flags & flagWillRetain))) return refused("will QoS or retain without a will");
    if (willQos == 3) return refused("will QoS 3");
    if ((flags & flagPassword) && !(flags & flagUserName)) return refused("password without a user name");
    connect.cleanSession = (flags & flagCleanSession) != 0;
    connect.clientId = in.string("client id");
    if (flags & flagWill) {
        Will will;
        will.topic = in.string("will topic");
        will.payload = in.field("will message");
        will.qos = willQos;
        will.retain = (flags & flagWillRetain) != 0;
        connect.will = std::move(will);
    }
    if (flags & flagUserName) connect.userName = in.string("user name");
    if (flags & flagPassword) connect.password = in.field("password");
    in.expectEnd("CONNECT");
    return outcome(in, std::move(connect));
}

// The body is exactly two bytes. The code is checked against the highest known value here and kept
// as a number in the Connack.
Decoded readConnack(Reader& in) {
    const std::uint8_t flags = in.byte("acknowledge flags");
    const std::uint8_t code = in.byte("return code");
    in.expectEnd("CONNACK");
    if (in.failed()) return refused(in.error());
    // Only bit 0, session present, has a meaning; the mask covers the other seven.
    if (flags & 0xFE) return refused("reserved CONNACK flags are set");
    if (code > static_cast<std::uint8_t>(ConnectReturn::notAuthorized)) return refused("unknown CONNACK return code");
    if (code != 0 && (flags & 1)) return refused("session present on a refused connection");
    return {Connack{(flags & 1) != 0, code}, {}};
}

bool hasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

// The flags come from the fixed header, not from the body. 0x0B, for example, means duplicate, QoS
// 1 and retain. QoS 2 is accepted here, although the other packets of its exchange are refused in
// deserialize().
Decoded readPublish(Reader& in, std::uint8_t flags) {
    Publish publish;
    publish.retain = (flags & 0x01) != 0;
    publish.qos = (flags >> 1) & 0x03;
    publish.duplicate = (flags & 0x08) != 0;
    if (publish.qos == 3) return refused("PUBLISH with QoS 3");
    if (publish.qos == 0 && publish.duplicate) return refused("duplicate flag on a QoS 0 PUBLISH");
    publish.topic = in.string("topic name");
    if (publish.qos > 0) {
        publish.packetId = in.u16("packet id");
        // The failed() test keeps a truncated id, which reads as 0, from being reported as an id
        // of 0.
        if (!in.failed() && publish.packetId == 0) return refused("PUBLISH with packet id 0");
    }
    if (in.failed()) return refused(in.error());
    if (publish.topic.empty()) return refused("PUBLISH with an empty topic");
    if (hasWildcard(publish.topic)) return refused("PUBLISH topic holds a wildcard");
    // The payload has no length field, so it must be read last; an empty one is valid.
    publish.payload = in.rest();
    return outcome(in, std::move(publish));
}

Decoded readPuback(Reader& in) {
    const std::uint16_t id = in.u16("packet id");
    in.expectEnd("PUBACK");
    if (!in.failed() && id == 0) return refused("PUBACK with packet id 0");
    return outcome(in, Puback{id});
}

// Reads pairs of filter and QoS until the body is used up. Each pair takes at least three bytes or
// records a fault, so the loop ends on any input.
Decoded readSubscribe(Reader& in) {
    Subscribe subscribe;
    subscribe.packetId = in.u16("packet id");
    if (!in.failed() && subscribe.packetId == 0) return refused("SUBSCRIBE with packet id 0");
    while (!in.failed() && in.left() > 0) {
        TopicFilter filter;
        filter.filter = in.string("topic filter");
        const std::uint8_t options = in.byte("requested QoS");
        // Leaves before the checks below, so that a truncated pair is reported by outcome() as
        // truncated and not as an empty filter.
        if (in.failed()) break;
        // Comparing the whole byte also refuses any of the reserved upper six bits.
        if (options > 2) return refused("SUBSCRIBE requested QoS is not 0, 1 or 2");
        if (filter.filter.empty()) return refused("SUBSCRIBE with an empty topic filter");
        filter.qos = options;
        subscribe.filters.push_back(std::move(filter));
    }
    if (!in.failed() && subscribe.filters.empty()) return refused("SUBSCRIBE without a topic filter");
    return outcome(in, std::move(subscribe));
}

// The return codes run to the end of the packet, one byte for each filter. Their number is not
// compared with the SUBSCRIBE here, since this function sees only the reply.
Decoded readSuback(Reader& in) {
    Suback suback;
    suback.packetId = in.u16("packet id");
    if (!in.failed() && suback.packetId == 0) return refused("SUBACK with packet id 0");
    suback.returnCodes = in.rest();
    if (in.failed()) return refused(in.error());
    if (suback.returnCodes.empty()) return refused("SUBACK without a return code");
    for (const std::uint8_t code : suback.returnCodes)
        if (code > 2 && code != subscriptionRefused) return refused("SUBACK return code is not 0, 1, 2 or 0x80");
    return {Packet{std::move(suback)}, {}};
}

// For the kinds that consist of a fixed header alone; any body byte is a fault.
template <class Empty>
Decoded readEmpty(Reader& in, const char* name) {
    in.expectEnd(name);
    return outcome(in, Empty{});
}

// The fixed header's low four bits: PUBLISH carries its flags there, three
// kinds must carry 0010 and every other kind 0000.
std::uint8_t requiredFlags(PacketType type) {
    switch (type) {
    case PacketType::Pubrel:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe: return 0x02;
    default: return 0x00;
    }
}

}  // namespace

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 321 is 65 + 2 *
// 128 and goes out as C1 02. The loop tests at its end so that 0 still writes its one byte.
void writeRemainingLength(Bytes& out, std::uint32_t length) {
    if (length > maxRemainingLength) throw EncodeError("remaining length exceeds 268435455");
    do {
        std::uint8_t digit = length % 128;
        length /= 128;
        if (length > 0) digit |= 0x80;
        out.push_back(digit);
    } while (length > 0);
}

// The inverse of writeRemainingLength(), for bytes that start just after the packet's first byte:
// C1 02 gives 65 + 2 * 128 = 321 with size 2. When the bytes run out early, value may hold a
// partial sum, so status must be looked at first. Four digits reach at most 268435455, so the
// 32-bit sum cannot overflow.
RemainingLength readRemainingLength(std::span<const std::uint8_t> bytes) {
    RemainingLength result;
    std::uint32_t multiplier = 1;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i >= bytes.size()) return result;
        result.value += (bytes[i] & 0x7F) * multiplier;
        multiplier *= 128;
        if ((bytes[i] & 0x80) == 0) {
            result.size = i + 1;
            result.status = RemainingLength::Status::complete;
            return result;
        }
    }
    // Four bytes were read and the last still announced another, which no further input can mend;
    // that is why it differs from running out of bytes.
    return {RemainingLength::Status::malformed, 0, 0};
}

// The flags byte stands before the fields it announces, so it is worked out in full first. The
// fields then follow in the order readConnect() expects.
Bytes serialize(const Connect& connect) {
    Body body;
    body.string(protocolName, "protocol name");
    body.byte(protocolLevel);
    std::uint8_t flags = connect.cleanSession ? flagCleanSession : 0;
    if (connect.will) {
        checkQos(connect.will->qos);
        // A retained will with QoS 1 adds 0x04, 0x08 and 0x20, together 0x2C. checkQos() has to
        // run first, because a larger QoS would spill into the neighbouring flag bits.
        flags |= static_cast<std::uint8_t>(flagWill | connect.will->qos << 3 | (connect.will->retain ? flagWillRetain : 0));
    }
    if (connect.password && !connect.userName) throw EncodeError("a password needs a user name");
    if (connect.userName) flags |= flagUserName;
    if (connect.password) flags |= flagPassword;
    body.byte(flags);
    body.u16(connect.keepAliveSeconds);
    body.string(connect.clientId, "client id");
    if (connect.will) {
        body.string(connect.will->topic, "will topic");
        body.field(connect.will->payload, "will message");
    }
    if (connect.userName) body.string(*connect.userName, "user name");
    if (connect.password) body.field(*connect.password, "password");
    return body.packet(firstByte(PacketType::Connect));
}

Bytes serialize(const Connack& connack) {
    Body body;
    body.byte(connack.sessionPresent ? 1 : 0);
    body.byte(connack.returnCode);
    return body.packet(firstByte(PacketType::Connack));
}

// The packet id goes out only above QoS 0; a QoS 0 receiver would take the two bytes for payload.
// A retained duplicate with QoS 1 has flags 8 + 2 + 1, so its first byte is 0x3B.
Bytes serialize(const Publish& publish) {
    checkQos(publish.qos);
    Body body;
    body.string(publish.topic, "topic name");
    if (publish.qos > 0) body.u16(publish.packetId);
    body.raw(publish.payload);
    const auto flags = static_cast<std::uint8_t>((publish.duplicate ? 0x08 : 0) | publish.qos << 1 | (publish.retain ? 1 : 0));
    return body.packet(firstByte(PacketType::Publish, flags));
}

Bytes serialize(const Puback& puback) {
    Body body;
    body.u16(puback.packetId);
    return body.packet(firstByte(PacketType::Puback));
}

Bytes serialize(const Subscribe& subscribe) {
    Body body;
    body.u16(subscribe.packetId);
    for (const TopicFilter& filter : subscribe.filters) {
        checkQos(filter.qos);
        body.string(filter.filter, "topic filter");
        body.byte(filter.qos);
    }
    return body.packet(firstByte(PacketType::Subscribe, requiredFlags(PacketType::Subscribe)));
}

Bytes serialize(const Suback& suback) {
    Body body;
    body.u16(suback.packetId);
    body.raw(suback.returnCodes);
    return body.packet(firstByte(PacketType::Suback));
}

// An empty Body gives a packet of two bytes, the first byte and a length of 0; a PINGREQ is C0 00.
Bytes serialize(const Pingreq&) { return Body{}.packet(firstByte(PacketType::Pingreq)); }
Bytes serialize(const Pingresp&) { return Body{}.packet(firstByte(PacketType::Pingresp)); }
Bytes serialize(const Disconnect&) { return Body{}.packet(firstByte(PacketType::Disconnect)); }

// Overload resolution picks the function for the type held. A new kind of packet needs its own
// overload: without one it would convert back to Packet and call this function again without end.
Bytes serialize(const Packet& packet) {
    return std::visit([](const auto& p) { return serialize(p); }, packet);
}

// Expects exactly one packet, as FrameReader::next() delivers it. The fixed header is judged in
// full before the body is looked at.
Decoded deserialize(std::span<const std::uint8_t> frame) {
    if (frame.empty()) return refused("empty frame");
    const RemainingLength length = readRemainingLength(frame.subspan(1));
    if (length.status == RemainingLength::Status::malformed) return refused("malformed remaining length");
    if (length.status == RemainingLength::Status::incomplete) return refused("truncated fixed header");
    // A complete length lies within the frame, so the subtraction cannot wrap. Equality matters
    // both ways: missing bytes and bytes of a following packet are refused alike.
    if (frame.size() - 1 - length.size != length.value) return refused("remaining length does not match the frame");

    const auto typeCode = static_cast<std::uint8_t>(frame[0] >> 4);
    const auto flags = static_cast<std::uint8_t>(frame[0] & 0x0F);
    if (typeCode == 0 || typeCode == 15) return refused("reserved packet type " + std::to_string(typeCode));
    const auto type = static_cast<PacketType>(typeCode);
    // PUBLISH is left out because its four bits vary; readPublish() checks them.
    if (type != PacketType::Publish && flags != requiredFlags(type)) return refused("wrong fixed header flags for packet type " + std::to_string(typeCode));

    Reader in(frame.subspan(1 + length.size));
    switch (type) {
    case PacketType::Connect: return readConnect(in);
    case PacketType::Connack: return readConnack(in);
    case PacketType::Publish: return readPublish(in, flags);
    case PacketType::Puback: return readPuback(in);
    case PacketType::Subscribe: return readSubscribe(in);
    case PacketType::Suback: return readSuback(in);
    case PacketType::Pingreq: return readEmpty<Pingreq>(in, "PINGREQ");
    case PacketType::Pingresp: return readEmpty<Pingresp>(in, "PINGRESP");
    case PacketType::Disconnect: return readEmpty<Disconnect>(in, "DISCONNECT");
    default: return refused("packet type " + std::to_string(typeCode) + " is not supported (QoS 2 and UNSUBSCRIBE are not used)");
    }
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(Bytes& frame, std::string& error) {
    const std::span<const std::uint8_t> unread = std::span(buffer_).subspan(start_);
    if (unread.empty()) return Status::needMore;
    const RemainingLength length = readRemainingLength(unread.subspan(1));
    if (length.status == RemainingLength::Status::malformed) {
        error = "malformed remaining length";
        return Status::malformed;
    }
    if (length.status == RemainingLength::Status::incomplete) return Status::needMore;
    const std::uint64_t total = 1 + length.size + static_cast<std::uint64_t>(length.value);
    if (total > maxPacketSize_) {
        error = "packet of " + std::to_string(total) + " bytes exceeds the limit of " + std::to_string(maxPacketSize_);
        return Status::tooLarge;
    }
    if (unread.size() < total) {
        // A long packet grows the buffer once, to its size, rather than by
        // doubling to up to twice that.
        buffer_.reserve(start_ + static_cast<std::size_t>(total));
        return Status::needMore;
    }
    frame.assign(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(total));
    start_ += static_cast<std::size_t>(total);
    if (start_ == buffer_.size()) clear();
    return Status::frame;
}

}  // namespace mqtt
