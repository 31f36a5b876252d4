// The MQTT frame reader over a backlog that comes in one read, as a broker
// hands over what it stored for a client: frames per second should hardly
// depend on how many packets the read holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "mqtt/codec.h"

namespace {

void BM_FrameReader_Backlog(benchmark::State& state) {
    const auto packets = static_cast<std::uint16_t>(state.range(0));
    mqtt::Bytes backlog;
    for (std::uint16_t id = 1; id <= packets; ++id) {
        const mqtt::Bytes packet = mqtt::serialize(mqtt::Publish{"kvos/v1/b/ack/a", mqtt::Bytes(26, 'a'), 1, false, false, id});
        backlog.insert(backlog.end(), packet.begin(), packet.end());
    }
    mqtt::Bytes frame;
    std::string error;
    for (auto _ : state) {
        mqtt::FrameReader reader;
        reader.append(backlog);
        std::int64_t read = 0;
        while (reader.next(frame, error) == mqtt::FrameReader::Status::frame) ++read;
        if (read != packets) {
            state.SkipWithError("the reader lost frames");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * packets);
}
BENCHMARK(BM_FrameReader_Backlog)->RangeMultiplier(8)->Range(64, 32768);

}  // namespace
