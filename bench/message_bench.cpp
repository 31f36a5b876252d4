// Text form of a connection message: a data message between two named
// controls carrying 64 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "message/clsMsg.h"
#include "message/message_types.h"

namespace {

// Both benchmarks build their message here, so encoding and decoding are measured on the same
// field values.
kvos::clsMsg dataMessage() {
    kvos::clsMsg msg;
    msg.LocalName = u"Alpha";
    msg.LocalHwnd = 0x000A0B2C;
    msg.LocalConId = 3;
    msg.RemoteName = u"Beta";
    msg.RemoteHwnd = 0x00120C46;
    msg.RemoteConId = 97;
    msg.DataType = kvos::msgData;
    msg.data = u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    return msg;
}

void BM_Encode(benchmark::State& state) {
    const kvos::clsMsg msg = dataMessage();
    // The size is counted in char16_t units. Editing the literal in dataMessage to another length
    // ends the run with an error instead of quietly measuring a different payload.
    if (msg.data.size() != 64) {
        state.SkipWithError("the payload is not 64 bytes");
        return;
    }
    for (auto _ : state) {
        auto text = msg.Encode();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
    // Encoded once before the loop, so the timing covers decoding alone.
    const kvos::clsMsg sent = dataMessage();
    const std::u16string text = sent.Encode();
    {
        // The receiver reads the sender's fields the other way round.
        kvos::clsMsg check;
        check.Decode(kvos::msgData, text);
        // Local and remote swap on decoding: the sender's name Alpha must come back as RemoteName,
        // and its RemoteConId 97 as LocalConId.
        if (check.RemoteName != sent.LocalName || check.RemoteHwnd != sent.LocalHwnd ||
            check.LocalConId != sent.RemoteConId || check.data != sent.data) {
            state.SkipWithError("the encoded message does not decode to what was sent");
            return;
        }
    }
    for (auto _ : state) {
        // A fresh message for every round keeps earlier results out of the decode; building and
        // destroying it counts towards the time.
        kvos::clsMsg msg;
        msg.Decode(kvos::msgData, text);
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Encode);
BENCHMARK(BM_Decode);
