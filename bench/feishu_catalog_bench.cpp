// The Feishu API catalogue: one decode of the embedded text (the baseline), then a lookup by
// name (FindTool) and a keyword search (SearchAPIs 'sheets 写入') over the catalogue decoded
// once per process. Goals: a lookup costs under 1/100 of a decode, a search under 1/2
// (counters x_baseline against goal_x).
//
//   feishu_catalog_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "modules/agent/feishuapi/browse.h"
#include "modules/agent/feishuapi/catalog.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fa = orv::agent::feishuapi;

double g_decode_us = 0;

double MeasureMicros(benchmark::State& state, const std::function<void()>& work) {
  const auto start = Clock::now();
  for (auto _ : state) work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void Report(benchmark::State& state, double us, double goal) {
  state.counters["us"] = us;
  state.counters["goal_x"] = goal;
  if (g_decode_us > 0) state.counters["x_baseline"] = us / g_decode_us;
}

void BM_DecodeCatalogue(benchmark::State& state) {
  g_decode_us = MeasureMicros(state, [] { benchmark::DoNotOptimize(fa::LoadCatalog(fa::EmbeddedCatalogText())); });
  state.counters["us"] = g_decode_us;
}

void BM_FindTool(benchmark::State& state) {
  (void)fa::CatalogItems();  // decoded once, before the timing
  Report(state, MeasureMicros(state, [] { benchmark::DoNotOptimize(fa::FindTool("lark_sheets_cells_unmerge")); }),
         0.01);
}

void BM_SearchAPIs(benchmark::State& state) {
  (void)fa::CatalogItems();
  Report(state, MeasureMicros(state, [] { benchmark::DoNotOptimize(fa::SearchAPIs("sheets 写入", "", 20)); }), 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_DecodeCatalogue", BM_DecodeCatalogue)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_FindTool", BM_FindTool)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SearchAPIs", BM_SearchAPIs)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
