// Audit chain benchmarks.
//
// BM_Append/N keeps N appends in flight (as N request tasks awaiting their
// append would) until the run's events are stored; every append is durable
// (group commit, fsync per commit). Counters: events per second and the
// p50/p99 latency from append() to its completion, in microseconds.
//
// BM_AppendAwait/N: N coroutines on each of two io_contexts (each run by
// its own thread, as the hub's io threads) await appends in a loop, so each
// append is handed from an io thread to the writer and its completion back.
// Counters: events per second, and CPU time per event over the process
// (user + system, all threads) in microseconds.
//
// BM_VerifyChain/N verifies a chain of N events the way start-up does;
// "ns_per_event" times 1e6 is the start-up cost per million events.
//
// Files go to a scratch directory under $ZELM_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "hub/audit/async_append.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/records.h"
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
  // ZELM_AUDIT_INLINE_COMMIT=0 measures the same runs without inline commits.
  options.inline_commit = inline_commit_enabled();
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

double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void BM_AppendAwait(benchmark::State& state) {
  namespace asio = boost::asio;
  const auto per_context = static_cast<int>(state.range(0));
  constexpr int kContexts = 2;
  const std::uint64_t total = 20000;
  std::string dir = scratch_dir();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int c = 0; c < kContexts; ++c) contexts.push_back(std::make_unique<asio::io_context>(1));
  auto log = open_log(dir + "/audit.redb");
  std::uint64_t events = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<std::uint64_t> started{0};
    double cpu0 = process_cpu_us();
    for (auto& io : contexts) {
      for (int i = 0; i < per_context; ++i) {
        asio::co_spawn(
            *io,
            [&]() -> asio::awaitable<void> {
              while (started.fetch_add(1) < total) {
                AppendResult r = co_await async_append(*log, sample_event());
                if (!r) std::abort();
              }
            },
            asio::detached);
      }
    }
    std::vector<std::thread> runners;
    for (auto& io : contexts) runners.emplace_back([&io] { io->run(); });
    for (auto& t : runners) t.join();
    for (auto& io : contexts) io->restart();
    cpu += process_cpu_us() - cpu0;
    events += total;
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_event"] = cpu / static_cast<double>(events);
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendAwait)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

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
