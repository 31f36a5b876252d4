// One timer tick that drains a full backlog of unit data, each item raising
// UnitDataArrival.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "control/modWM.h"
#include "control/uctrlKVOS.h"
#include "message/message_types.h"
#include "platform/platform.h"
#include "sim/sim_desktop.h"

namespace {

// Sorts events into the awaited kind and the rest, so the benchmark can tell a missing arrival
// from an unexpected event.
class CountingSink : public kvos::uctrlKVOSEvents {
public:
    std::int64_t unitData = 0;
    std::int64_t other = 0;

    void raise(const kvos::Event& event) override {
        if (event.id != kvos::idUnitDataArrival) {
            ++other;
            return;
        }
        ++unitData;
        // Makes the compiler treat the text pointer as used, so the work of producing it is not
        // optimized away.
        benchmark::DoNotOptimize(event.data.data());
    }
};

void BM_Tick_Drain100k(benchmark::State& state) {
    constexpr std::int64_t backlog = 100'000;
    kvos::sim::SimDesktop desktop;
    auto& thread = desktop.createThread("host");
    const kvos::Hwnd hwnd = thread.createWindow(u"Alpha");
    // Declared before the control, which gets its address, so the sink is destroyed after it.
    CountingSink sink;
    auto control = kvos::uctrlKVOS::create(thread, &sink);
    control->init(u"Alpha", hwnd);

    static constexpr char payload[] = "hello";
    // The size is 6: five letters and the closing zero.
    const kvos::CopyDataView view{kvos::msgUnitData, sizeof payload, payload};
    for (auto _ : state) {
        state.PauseTiming();
        // Through the real reception path: the window procedure queues each.
        for (std::int64_t i = 0; i < backlog; ++i) desktop.deliver(hwnd, kvos::WM_COPYDATA_MESSAGE, 0, &view);
        // Without this the desktop's record of deliveries would grow by 100,000 entries a round.
        desktop.clearDeliveredCopyData();
        // Only unitData starts again each round; other keeps its count, so one stray event fails
        // the run.
        sink.unitData = 0;
        // Compared while the clock is still stopped, so the check costs no measured time.
        const bool queued = control->state().reception.rxQueue.nbData() == static_cast<std::size_t>(backlog);
        state.ResumeTiming();
        if (!queued) {
            state.SkipWithError("the backlog did not reach the queue");
            break;
        }

        control->Timer_Timer();

        // All three must hold: 100,000 arrivals, no other event, and an empty queue after a single
        // tick.
        if (sink.unitData != backlog || sink.other != 0 || control->state().reception.rxQueue.DataExist()) {
            state.SkipWithError("the tick did not raise exactly one UnitDataArrival per queued item");
            break;
        }
    }
    // Counts items, not ticks: 5 iterations report 500,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * backlog);
}

}  // namespace

BENCHMARK(BM_Tick_Drain100k)->Unit(benchmark::kMillisecond);
