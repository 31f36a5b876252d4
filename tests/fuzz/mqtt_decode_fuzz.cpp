// The MQTT client's reading of whatever a broker may send. The first input
// byte splits the rest into the chunks it arrives in; the rest is the
// stream. Checked: the decoder gives a packet or a reason, never both or
// neither, and a packet it accepts it reads again the same from its own
// writing; the frame reader cuts the stream where the lengths say; and a
// session fed the stream after its CONNECT neither throws nor writes a
// packet it could not read back, and closes the link when it loses it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "mqtt/codec.h"
#include "mqtt/session.h"

namespace {

[[noreturn]] void fail(std::string_view invariant, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %.*s (%.*s)\n", static_cast<int>(invariant.size()), invariant.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void checkDecoded(std::span<const std::uint8_t> frame) {
    const mqtt::Decoded decoded = mqtt::deserialize(frame);
    if (decoded.packet.has_value() == !decoded.error.empty()) fail("a packet or a reason", decoded.error);
    if (!decoded.packet) return;
    mqtt::Bytes again;
    try {
        again = mqtt::serialize(*decoded.packet);
    } catch (const std::exception& refused) {
        fail("what the decoder accepts can be written", refused.what());
    }
    const mqtt::Decoded reread = mqtt::deserialize(again);
    if (!reread.packet || !(*reread.packet == *decoded.packet)) fail("a packet reads again the same from its writing", reread.error);
}

void checkFrames(std::span<const std::uint8_t> stream, std::size_t chunk) {
    mqtt::FrameReader reader(1u << 16);
    std::size_t consumed = 0;
    mqtt::Bytes frame;
    std::string error;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        reader.append(stream.subspan(at, std::min(chunk, stream.size() - at)));
        mqtt::FrameReader::Status status;
        while ((status = reader.next(frame, error)) == mqtt::FrameReader::Status::frame) {
            if (frame.size() > (1u << 16)) fail("no frame past the limit", std::to_string(frame.size()));
            if (!std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed)))
                fail("frames are the stream cut in order", "frame differs");
            const mqtt::RemainingLength length = mqtt::readRemainingLength(std::span(frame).subspan(1));
            if (frame.size() != 1 + length.size + length.value) fail("a frame is as long as its length says", "");
            consumed += frame.size();
            checkDecoded(frame);
        }
        if (status != mqtt::FrameReader::Status::needMore) return;
    }
}

class CheckingLink : public mqtt::Link {
public:
    void send(std::span<const std::uint8_t> bytes) override {
        if (!mqtt::deserialize(bytes).packet) fail("the session writes packets it can read", "");
    }
    void close() override { ++closes; }
    int closes = 0;
};

class Events : public mqtt::SessionEvents {
public:
    explicit Events(mqtt::Session*& session) : session_(session) {}
    // An application that publishes whenever something arrives.
    void message(const mqtt::Publish& publish) override { session_->publish("echo", publish.payload, 1); }
    void connectionLost(const mqtt::Problem&) override { ++losses; }
    int losses = 0;

private:
    mqtt::Session*& session_;
};

void checkSession(std::span<const std::uint8_t> stream, std::size_t chunk) {
    mqtt::SessionOptions options;
    options.clientId = "fuzz";
    options.maxIncomingPacket = 1u << 16;
    options.jitterSeed = 1;
    mqtt::TimePoint now{};
    CheckingLink link;
    mqtt::Session* self = nullptr;
    Events events(self);
    mqtt::Session session(options, events, link, [&] { return now; });
    self = &session;
    session.publish("out", mqtt::Bytes{'x'}, 1);
    session.linkOpening();
    session.linkUp();
    try {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            session.received(stream.subspan(at, std::min(chunk, stream.size() - at)));
            now += std::chrono::seconds(1);
            session.tick();
        }
    } catch (const std::exception& escaped) {
        fail("nothing escapes the session", escaped.what());
    }
    if (events.losses > 0 && link.closes < events.losses) fail("a lost link is closed", std::to_string(link.closes));
    if (session.unacknowledged() == 0 && events.losses == 0 && !session.isConnected())
        fail("a message is kept until its PUBACK", "gone without a connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    checkDecoded(stream);
    checkFrames(stream, chunk);
    checkSession(stream, chunk);
    return 0;
}
