#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/registry.h"
#include "servicemetrics.h"

namespace {

void BM_CounterAdd(benchmark::State& state) {
  static metrics::Registry registry;
  static metrics::Counter& counter = registry.counter("bench_total", "Bench.");
  for (auto _ : state) counter.add();
}
BENCHMARK(BM_CounterAdd)->ThreadRange(1, 8);

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Registry registry;
  static metrics::Histogram& histogram =
      registry.histogram("bench_seconds", "Bench.", metrics::latencyBuckets());
  double v = 0.0003;
  for (auto _ : state) {
    histogram.observe(v);
    v = v < 1 ? v * 1.7 : 0.0003;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8);

// What one request adds: in progress up and down, its outcome, its duration.
void BM_ServiceRequestEvents(benchmark::State& state) {
  static ServiceMetrics m;
  for (auto _ : state) {
    m.requestStarted();
    m.joined();
    m.requestDuration(ServiceMetrics::Route::joingame, std::chrono::microseconds(250));
    m.requestFinished();
  }
}
BENCHMARK(BM_ServiceRequestEvents)->ThreadRange(1, 8);

void BM_RenderServicePage(benchmark::State& state) {
  ServiceMetrics m({[] { return 1.0; }, [] { return 2.0; }, [] { return 3.0; }, true});
  std::string page;
  for (auto _ : state) {
    page.clear();
    m.registry().render(page);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RenderServicePage);

}  // namespace
