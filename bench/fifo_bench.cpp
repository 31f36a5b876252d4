// The receive queue under load: a fresh queue filled to `depth` and emptied
// again, so the cost of growing the ring is part of every put. Items per
// second should hardly depend on the depth.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "transport/FiFo.h"

namespace {

// A unit-data item as reception builds it: the type code unit, then the text.
constexpr char16_t itemText[] = {u'\0', u'h', u'e', u'l', u'l', u'o'};

void BM_FiFo_PutTake(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        kvos::FiFo fifo;
        bool refused = false;
        for (std::size_t i = 0; i < depth; ++i) {
            kvos::QueueItem item(itemText, std::size(itemText));
            refused |= !fifo.PutData(std::move(item));
        }
        if (refused) {
            state.SkipWithError("the queue refused an item below its bound");
            break;
        }
        for (std::size_t i = 0; i < depth; ++i) {
            auto item = fifo.GetData();
            benchmark::DoNotOptimize(item);
        }
        benchmark::DoNotOptimize(fifo);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_FiFo_PutTake)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
