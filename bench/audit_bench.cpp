// Audit chain benchmarks.
//
// BM_Append/N keeps N appends in flight (as N request tasks awaiting their
// append would) until the run's events are stored; every append is durable
// (group commit, fsync per commit). Counters: events per second and the
// p50/p99 latency from append() to its completion, in microseconds.
//
// BM_VerifyChain/N verifies a chain of N events the way start-up does;
// "ns_per_event" times 1e6 is the start-up cost per million events.
//
// Files go to a scratch directory under $ZELM_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "hub/audit/audit_log.h"
#include "hub/audit/startup.h"

namespace {

using namespace zelm::audit;
using Clock = std::chrono::steady_clock;

std::string scratch_dir() {
  const char* base = std::getenv("ZELM_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/zelm-audit-bench-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

AuditEvent sample_event() {
  AuditEvent e;
  e.request_id = RequestId{1ull << 63, 42};
  e.kind = EventKind::Response;
  e.fields.principal = "key:bench";
  e.fields.message = "POST /v1/chat/completions";
  e.fields.connector_id = "openai";
  e.fields.http_method = "POST";
  e.fields.http_status = 200;
  e.fields.latency_ms = 12;
  e.fields.request_bytes = 512;
  e.fields.response_bytes = 2048;
  e.fields.stage_latency_ms = {{"auth", 0}, {"policy", 0}, {"dispatch", 11}};
  return e;
}

std::shared_ptr<AuditLog> open_log(const std::string& path) {
  auto store = AuditStore::open(path);
  if (!store) std::abort();
  auto verified = verify_chain(**store);
  if (!verified) std::abort();
  AuditLogOptions options;
  options.segment_max_records = 10000;
  return AuditLog::start(std::move(*store), verified->state, std::move(options));
}

// Keeps `in_flight` appends outstanding until `total` have completed.
struct Window {
  Window(AuditLog* l, std::uint64_t n) : log(l), total(n) {}
  AuditLog* log;
  std::uint64_t total;
  std::atomic<std::uint64_t> started{0};
  std::vector<std::int64_t> latencies_ns;  // written by the writer thread only
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t done = 0;
  bool failed = false;

  void submit() {
    if (started.fetch_add(1) >= total) return;
    auto t0 = Clock::now();
    log->append(sample_event(), [this, t0](AppendResult r) {
      latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      bool finished;
      {
        std::lock_guard lock(mutex);
        failed |= !r;
        finished = ++done == total;
      }
      if (finished) {
        cv.notify_all();
      } else {
        submit();
      }
    });
  }
};

void BM_Append(benchmark::State& state) {
  const auto in_flight = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t per_iteration = std::max<std::uint64_t>(2000, in_flight * 300);
  std::string dir = scratch_dir();
  auto log = open_log(dir + "/audit.redb");
  std::vector<std::int64_t> all;
  std::uint64_t events = 0;
  for (auto _ : state) {
    Window w(log.get(), per_iteration);
    w.latencies_ns.reserve(per_iteration);
    for (std::uint64_t i = 0; i < in_flight; ++i) w.submit();
    std::unique_lock lock(w.mutex);
    w.cv.wait(lock, [&] { return w.done == w.total; });
    if (w.failed) state.SkipWithError("append failed");
    all.insert(all.end(), w.latencies_ns.begin(), w.latencies_ns.end());
    events += per_iteration;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1e3; };
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Append)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_VerifyChain(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::string dir = scratch_dir();
  std::string path = dir + "/audit.redb";
  {
    auto log = open_log(path);
    Window w(log.get(), n);
    for (int i = 0; i < 256; ++i) w.submit();
    std::unique_lock lock(w.mutex);
    w.cv.wait(lock, [&] { return w.done == w.total; });
  }
  auto store = AuditStore::open(path);
  if (!store) std::abort();
  for (auto _ : state) {
    auto verified = verify_chain(**store);
    if (!verified || verified->events != n) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(verified);
  }
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VerifyChain)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
