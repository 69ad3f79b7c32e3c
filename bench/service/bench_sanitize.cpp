// The policy on configurations of growing size, in-process (no file or process start).
#include <benchmark/benchmark.h>

#include "config_gen.h"
#include "tarn/service/sanitize.h"

static void BM_Sanitize(benchmark::State& state) {
  const std::string config = generateConfig(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tarn::service::sanitize(config);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config.size()));
}
BENCHMARK(BM_Sanitize)->Arg(64 << 10)->Arg(1 << 20)->Arg(8000000)->Unit(benchmark::kMillisecond);
