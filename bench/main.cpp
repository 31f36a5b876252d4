// The benchmark runner; Google Benchmark's own flags (--benchmark_filter,
// --benchmark_format, ...) apply.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
