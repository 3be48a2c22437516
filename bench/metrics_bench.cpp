// Metrics: the cost of one update from 8 threads at once, and of rendering
// the whole hub registry for /metrics.
#include <benchmark/benchmark.h>

#include <string>

#include "base/metrics/hub_metrics.h"

namespace {

using zelm::metrics::HubMetrics;

// Times single metric updates on one registry shared by the whole process, then the rendering of
// private registries filled to a known size. The update benchmarks go through shared_metrics(),
// whose static is initialised once even when eight threads arrive together, so all threads work on
// the same metric and contend for it. The render benchmarks build their own HubMetrics and fill it
// with populate() before the loop, so what the update benchmarks leave behind cannot change their
// output size.
HubMetrics& shared_metrics() {
  static HubMetrics metrics;
  return metrics;
}

void BM_CounterIncrement(benchmark::State& state) {
  // Fetched once before the loop, so only inc() is timed.
  zelm::metrics::Counter& counter = shared_metrics().auth_failures;
  for (auto _ : state) counter.inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(8)->UseRealTime();

void BM_LabelledCounterLookupAndIncrement(benchmark::State& state) {
  auto& family = shared_metrics().requests;
  // get() stays inside the loop on purpose of the measurement: each item is one lookup by labels
  // plus one increment, to be read against BM_CounterIncrement.
  for (auto _ : state) family.get({"connector-a", zelm::metrics::RequestOutcome::Ok}).inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledCounterLookupAndIncrement)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  zelm::metrics::Histogram& histogram = shared_metrics().request_latency_seconds.get({"connector-a"});
  double value = 0.0;
  for (auto _ : state) {
    histogram.observe(value);
    // Each thread has its own value, which climbs in steps of 0.37 to about 40.33, the first above
    // 40, and then restarts at 0: a cycle of 110 observations.
    value = value > 40.0 ? 0.0 : value + 0.37;  // walks every bucket
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// Every family populated with a few members, as on a busy hub.
void populate(HubMetrics& m, int connectors) {
  using namespace zelm::metrics;
  // Each connector adds 11 members: three request outcomes and one in each of eight other
  // families. With zero connectors only the fixed members below remain.
  for (int i = 0; i < connectors; ++i) {
    std::string c = "connector-" + std::to_string(i);
    for (auto outcome : {RequestOutcome::Ok, RequestOutcome::Throttled, RequestOutcome::ServerError}) {
      m.requests.get({c, outcome}).add(100);
    }
    m.request_latency_seconds.get({c}).observe(0.2);
    m.stream_generation_seconds.get({c}).observe(3.0);
    m.stream_response_bytes.get({c}).observe(4000);
    m.upstream_errors.get({c, "5xx"}).inc();
    m.cache_requests.get({c, "model", CacheOutcome::Hit}).inc();
    m.provider_cache_tokens.get({c, ProviderCacheKind::Read}).add(10);
    m.provider_cache_injection.get({c}).inc();
    m.egress_requests.get({"host-" + std::to_string(i), EgressOutcome::Allowed}).inc();
  }
  // From here on the labels do not depend on the connector count. These lines add 20 members, so
  // populate() makes 20 + 11 × connectors in all: 130 for 10 connectors and 11,020 for 1000.
  for (auto stage : {PipelineStage::Auth, PipelineStage::Policy, PipelineStage::Qos, PipelineStage::Dispatch}) {
    m.pipeline_stage_duration_seconds.get({stage}).observe(0.001);
  }
  for (auto op : {CacheOp::Key, CacheOp::Lookup, CacheOp::Store}) m.cache_op_duration_seconds.get({op}).observe(0.0001);
  for (auto dir : {Direction::Ingress, Direction::Egress}) {
    m.compression_bytes.get({dir, CompressionAlgorithm::Zstd, ByteKind::Raw}).add(1000);
    m.compression_requests.get({dir, CompressionAlgorithm::Zstd, CompressionOutcome::Ok}).inc();
    m.compression_duration_seconds.get({dir, CompressionAlgorithm::Zstd}).observe(0.0002);
  }
  m.vault_matches.get({"mask", "email"}).inc();
  m.vault_scanner_requests.get({"pii", ScannerVerdict::Allow}).inc();
  m.vault_scanner_duration_seconds.get({"pii"}).observe(0.01);
  m.vault_scanner_entities.get({"pii", "PERSON"}).inc();
  m.vault_scanner_errors.get({"pii", ScannerErrorKind::Timeout}).inc();
  m.vault_scanner_circuit_state.get({"pii", CircuitState::Closed}).set(1);
  m.cache_evictions.get({EvictionReason::Ttl}).inc();
}

void BM_RenderRegistry(benchmark::State& state) {
  HubMetrics metrics;
  populate(metrics, static_cast<int>(state.range(0)));
  // Kept outside the loop to report the size of the last render; nothing updates the registry
  // meanwhile.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The argument is the number of connectors; 0 gives the base cost, against which the growth per
// connector can be read.
BENCHMARK(BM_RenderRegistry)->Arg(0)->Arg(10)->Arg(30)->Arg(100)->Arg(1000);

// The whole registry (10 connectors in every family) plus 1,000 series of
// the per-connector request counter: the admin listener's scrape of a hub
// with 1,000 connector series.
void BM_RenderConnectorSeries(benchmark::State& state) {
  HubMetrics metrics;
  populate(metrics, 10);
  // The "series-" names cannot clash with populate()'s "connector-" names, so the request family
  // grows from 30 to 1030 members while the other families stay as they are.
  for (int i = 0; i < 1000; ++i) metrics.requests.get({"series-" + std::to_string(i), zelm::metrics::RequestOutcome::Ok}).inc();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderConnectorSeries);

}  // namespace

BENCHMARK_MAIN();
