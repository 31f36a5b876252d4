// The journal's cost per accepted text of 1,000 bytes, the oldest ones
// acknowledged a batch at a time (one, or a window of 64): with room to
// spare, where rewrites are rare, and with the journal full of texts the far
// desk has not acknowledged, where the records done with are rewritten away
// once they pass a sixteenth of the bound, a rewrite of all that is held.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/journal.h"

namespace {

using kvos::bridge::Journal;

std::filesystem::path benchFolder() { return std::filesystem::temp_directory_path() / "kvos_journal_bench"; }

void appendAndAcknowledge(benchmark::State& state, bool full) {
    const std::uint64_t limit = static_cast<std::uint64_t>(state.range(0)) << 20;
    std::filesystem::remove_all(benchFolder());
    {
        Journal journal(benchFolder(), limit);
        const std::string text(1000, 't');
        if (full)
            while (journal.append("deskB", journal.nextSequence("deskB"), text)) {
            }
        const auto batch = static_cast<std::uint64_t>(state.range(1));
        std::uint64_t appended = 0;
        for (auto _ : state) {
            if (appended++ % batch == 0) journal.acknowledge("deskB", journal.acknowledged("deskB") + batch);
            if (!journal.append("deskB", journal.nextSequence("deskB"), text)) {
                state.SkipWithError("the journal refused a text that fits beside the live ones");
                break;
            }
        }
        state.counters["MiB on disk"] = static_cast<double>(journal.sizeOnDisk()) / (1 << 20);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    std::filesystem::remove_all(benchFolder());
}

void BM_Journal_AppendAcknowledge_WithRoom(benchmark::State& state) { appendAndAcknowledge(state, false); }
void BM_Journal_AppendAcknowledge_Full(benchmark::State& state) { appendAndAcknowledge(state, true); }

}  // namespace

// Arguments: the bound in MiB, the acknowledgement's batch.
BENCHMARK(BM_Journal_AppendAcknowledge_WithRoom)->Args({1, 1})->Args({64, 1});
BENCHMARK(BM_Journal_AppendAcknowledge_Full)->Args({1, 1})->Args({64, 1})->Args({64, 64})->Unit(benchmark::kMillisecond);
