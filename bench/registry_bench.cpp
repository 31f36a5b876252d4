// The per-thread connection registry: lookups by id, and one heartbeat pass
// that sends a heartbeat through the simulated desktop on every established
// connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "connection/clsConnections.h"
#include "connection/connection_state.h"
#include "control/modWM.h"
#include "control/uctrlKVOS.h"
#include "sim/sim_desktop.h"

namespace {

void BM_Registry_Lookup(benchmark::State& state) {
    const auto records = static_cast<std::int32_t>(state.range(0));
    kvos::clsConnections registry;
    for (std::int32_t id = 1; id <= records; ++id) registry.Add(id);
    // Visited in a shuffled order, so a large registry is not walked in
    // memory order.
    std::vector<std::int32_t> ids(static_cast<std::size_t>(records));
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(12345));
    std::size_t next = 0;
    for (auto _ : state) {
        const std::int32_t id = ids[next];
        if (++next == ids.size()) next = 0;
        if (!registry.Exist(id)) {
            state.SkipWithError("a registered id is missing");
            break;
        }
        auto record = registry.Item(id);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}

// One control on "Alpha" holding `records` established connections, all to
// the control of a second thread on "Beta", which queues every heartbeat it
// receives.
class HeartBeatBench {
public:
    explicit HeartBeatBench(std::int32_t records)
        : alphaThread_(desktop_.createThread("alpha")), betaThread_(desktop_.createThread("beta")) {
        const kvos::Hwnd alphaHwnd = alphaThread_.createWindow(u"Alpha");
        const kvos::Hwnd betaHwnd = betaThread_.createWindow(u"Beta");
        beta_ = kvos::uctrlKVOS::create(betaThread_);
        beta_->init(u"Beta", betaHwnd);
        alpha_ = kvos::uctrlKVOS::create(alphaThread_);
        alpha_->init(u"Alpha", alphaHwnd);
        for (std::int32_t id = 1; id <= records; ++id) {
            auto record = alpha_->state().connections.Add(id);
            record->LocalName = u"Alpha";
            record->LocalHwnd = alphaHwnd;
            record->RemoteName = u"Beta";
            record->RemoteHwnd = betaHwnd;
            record->RemoteConId = id + 1000;
            record->remoteConIdKnown = true;
            record->State = kvos::stateConnected;
            records_.push_back(record.get());
        }
    }

    kvos::clsConnections& registry() { return alpha_->state().connections; }
    void heartBeatPass() { alpha_->state().heartBeatPass(); }
    const std::vector<kvos::clsConnection*>& records() const { return records_; }
    kvos::FiFo& betaQueue() { return beta_->state().reception.rxQueue; }

    // Empties Beta's queue and the desktop's record of deliveries; returns
    // how many heartbeats Beta had queued.
    std::size_t drain() {
        std::size_t drained = 0;
        while (betaQueue().GetData()) ++drained;
        desktop_.clearDeliveredCopyData();
        return drained;
    }

private:
    kvos::sim::SimDesktop desktop_;
    kvos::sim::SimThread& alphaThread_;
    kvos::sim::SimThread& betaThread_;
    std::shared_ptr<kvos::uctrlKVOS> beta_;
    std::shared_ptr<kvos::uctrlKVOS> alpha_;
    std::vector<kvos::clsConnection*> records_;
};

void BM_HeartBeat_Pass(benchmark::State& state) {
    const auto records = static_cast<std::int32_t>(state.range(0));
    HeartBeatBench bench(records);
    // Beta's queue is emptied, outside the timing, well before it could
    // reach its bound and start refusing heartbeats.
    constexpr std::size_t drainAt = 200'000;
    std::size_t received = 0;
    for (auto _ : state) {
        // Stands in for the peer's traffic since the last pass, so that no
        // connection is given up.
        for (auto* record : bench.records()) record->HBmsgRec = 1;
        bench.heartBeatPass();
        if (bench.betaQueue().nbData() >= drainAt) {
            state.PauseTiming();
            received += bench.drain();
            state.ResumeTiming();
        }
    }
    received += bench.drain();
    const auto expected = static_cast<std::size_t>(state.iterations()) * static_cast<std::size_t>(records);
    const bool allConnected = std::all_of(bench.records().begin(), bench.records().end(),
                                          [](const kvos::clsConnection* r) { return r->State == kvos::stateConnected; });
    if (received != expected || !allConnected)
        state.SkipWithError("not every pass sent one heartbeat on every connection");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * records);
}

}  // namespace

BENCHMARK(BM_Registry_Lookup)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_HeartBeat_Pass)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
