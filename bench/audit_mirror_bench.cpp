// Audit mirror and trace read benchmarks.
//
// BM_MirrorOffer: the append path's hand-off of one committed event, as
// AuditLog does it after a commit: the MirrorItem built from the stored
// event, one try_send into the mirror's queue and the queued counter, while
// the writer thread drains the queue into a store that discards
// (ns_per_offer; "full" counts offers that found the queue full).
// BM_MirrorTrySend is the try_send alone, on items built beforehand.
// cpu_ns_per_offer is the offering thread's CPU time, which machine load
// moves far less than the wall-clock ns_per_offer.
//
// BM_PgFlush: one flush of the writer into PostgreSQL (a batch of 25 and
// its progress record); events_per_s is what one writer can store, and
// batch_us / progress_us split the time between the two statements;
// server_cpu_us is the CPU the database server process spent on a flush
// and client_cpu_us the writer's own, so the rest of the wall time is
// waiting: for the WAL flush at commit, and for a CPU on a loaded machine.
//
// BM_MirrorThroughput/A/M/D: A appender threads append to a local chain; with
// M=1 the chain is mirrored into PostgreSQL, D batches written at once (1:
// one after another, as a peer in the same run). events_per_s is the rate from
// the first append until the store has confirmed every event (M=1) or the
// last append completed (M=0); "dropped" must stay 0; p99_us is the append
// latency, to compare with and without the mirror.
//
// BM_TraceLookup: lookup_request of one request id (4 events each) in a
// store holding 1,000,000 mirrored events.
//
// BM_LocalChainSearch: the trace search of a local chain of 100,000 events
// with a filter no event matches, so the walk visits the whole scan cap.
//
// The PostgreSQL cases need ZELM_TEST_DATABASE_URL (run under
// scripts/with-postgres); each makes its own database. Local files go to a
// scratch directory under $ZELM_BENCH_DIR (default: the temporary root).
#include <benchmark/benchmark.h>
#include <pqxx/nontransaction>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "hub/audit/audit_log.h"
#include "hub/audit/audit_mirror.h"
#include "hub/audit/pg/pg_trace_store.h"
#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/store/testing/store_fixtures.h"

namespace {

using namespace zelm::audit;
using Clock = std::chrono::steady_clock;

std::string scratch_dir() {
  const char* base = std::getenv("ZELM_BENCH_DIR");
  std::string root = base ? base : std::filesystem::temp_directory_path().string();
  std::string tmpl = root + "/zelm-mirror-bench-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

AuditEvent sample_event(std::uint64_t request) {
  AuditEvent e;
  e.request_id = RequestId{1ull << 63, request};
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

std::shared_ptr<AuditLog> open_log(const std::string& path, const std::string& hub_id = "bench-hub") {
  auto store = AuditStore::open(path);
  if (!store) std::abort();
  auto verified = verify_chain(**store);
  if (!verified) std::abort();
  AuditLogOptions options;
  options.segment_max_records = 10000;
  auto log = AuditLog::start(std::move(*store), verified->state, std::move(options));
  (void)log->set_hub_id(hub_id);
  log->set_chain_epoch(1);
  return log;
}

// Stores nothing and answers at once: the writer costs only its own work.
class DiscardingStore final : public TraceStore {
 public:
  std::string describe() const override { return "DiscardingStore"; }
  std::string name() const override { return "discard"; }
  std::optional<std::uint32_t> retention_days() const override { return std::nullopt; }
  zelm::Result<std::uint64_t> register_chain(const std::string&, const std::string&, std::uint64_t) override {
    return 1;
  }
  zelm::Result<std::uint64_t> write_batch(std::span<const MirrorItem>) override { return 0; }
  zelm::Result<void> record_progress(const std::string&, std::uint64_t, const MirrorProgress&) override {
    return {};
  }
  zelm::Result<void> record_chain_end(const std::string&, std::uint64_t, std::uint64_t) override { return {}; }
  zelm::Result<TraceStorePage> search(const TraceQuery&, const std::optional<TraceCursor>&, std::uint64_t) override {
    return TraceStorePage{};
  }
  zelm::Result<std::vector<MirrorItem>> lookup_request(const std::string&) override {
    return std::vector<MirrorItem>{};
  }
  zelm::Result<std::vector<ChainRow>> list_chains(std::uint64_t) override { return std::vector<ChainRow>{}; }
};

// A mirrored chain on an empty local store.
struct MirroredChain {
  explicit MirroredChain(std::shared_ptr<TraceStore> store, const std::string& hub_id = "bench-hub",
                         std::size_t in_flight = kMirrorStoreCallsInFlight)
      : dir(scratch_dir()) {
    log = open_log(dir + "/audit.redb", hub_id);
    MirrorHandle handle;
    handle.store_calls_in_flight = in_flight;
    handle.hub_id = hub_id;
    handle.handle_text = "1";
    handle.store = std::move(store);
    handle.log = log;
    auto registered = register_chain_epoch(handle);
    if (!registered) std::abort();
    writer = std::move(*registered);
  }
  ~MirroredChain() {
    drain_on_shutdown(writer.get(), zelm::time::system_clock());
    writer.reset();
    log->shutdown();
    log.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<AuditLog> log;
  std::shared_ptr<MirrorWriter> writer;
};

StoredEvent stored_sample(std::uint64_t seq) {
  StoredEvent e;
  e.seq = seq;
  e.timestamp_ms = 1'765'000'000'000 + seq;
  e.request_id = request_id_hex(RequestId{1ull << 63, seq});
  e.kind = "Response";
  e.hub_id = "bench-hub";
  e.chain_epoch = 1;
  e.fields = sample_event(seq).fields;
  return e;
}

// Times kOfferRound offers while the writer drains concurrently, then waits
// (untimed) until the writer has taken them all, so no offer meets a full
// queue: the figure is the cost of a successful hand-off. A round is whole
// batches, so the writer never waits out its flush delay between rounds.
constexpr std::uint64_t kOfferRound = 4000;
static_assert(kOfferRound % kMirrorBatchSize == 0);

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <class Prepare, class Offer>
void offer_rounds(benchmark::State& state, Prepare prepare, Offer offer) {
  MirroredChain chain(std::make_shared<DiscardingStore>());
  const MirrorHandoff* mirror = chain.log->mirror();
  std::uint64_t full = 0;
  std::uint64_t cpu_ns = 0;
  for (auto _ : state) {
    prepare();
    std::uint64_t cpu0 = thread_cpu_ns();
    auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < kOfferRound; ++i) {
      if (offer(*mirror, i) == OfferResult::Placed) {
        mirror->stats->queued.fetch_add(1);
      } else {
        ++full;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu_ns += thread_cpu_ns() - cpu0;
    while (mirror->stats->sent.load() < mirror->stats->queued.load()) std::this_thread::yield();
  }
  state.counters["full"] = static_cast<double>(full);
  state.counters["cpu_ns_per_offer"] = benchmark::Counter(
      static_cast<double>(cpu_ns) / static_cast<double>(kOfferRound), benchmark::Counter::kAvgIterations);
  state.counters["ns_per_offer"] = benchmark::Counter(
      static_cast<double>(kOfferRound), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole hand-off of the append path: the item built from the stored
// event, then the try_send.
void BM_MirrorOffer(benchmark::State& state) {
  StoredEvent event = stored_sample(1);
  std::string bytes = serialize_event(event);
  offer_rounds(
      state, [] {}, [&](const MirrorHandoff& m, std::uint64_t) { return m.channel->try_send(mirror_item(event, bytes)); });
}
BENCHMARK(BM_MirrorOffer)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The try_send alone, on items built (untimed) before each round.
void BM_MirrorTrySend(benchmark::State& state) {
  StoredEvent event = stored_sample(1);
  MirrorItem prepared = mirror_item(event, serialize_event(event));
  std::vector<MirrorItem> items;
  offer_rounds(
      state, [&] { items.assign(kOfferRound, prepared); },
      [&](const MirrorHandoff& m, std::uint64_t i) { return m.channel->try_send(std::move(items[i])); });
}
BENCHMARK(BM_MirrorTrySend)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One flush of the writer into PostgreSQL: a batch of 25 and its progress
// record. events_per_s bounds what one writer can store.
// CPU time (ns) the process `pid` has used, from the scheduler's account.
std::uint64_t process_cpu_ns(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

void BM_PgFlush(benchmark::State& state) {
  zelm::store::testing::Scratch scratch;
  // One connection, so the server process measured is the one that works.
  auto pool = zelm::store::testing::make_test_pool(scratch, zelm::store::PgPoolOptions{.max_connections = 1});
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  auto store = make_pg_trace_store(*pool);
  if (!store->register_chain("bench-hub", "1", 1000)) std::abort();
  auto backend = (*pool)->run("backend pid", [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return tx.exec("SELECT pg_backend_pid()")[0][0].as<long>();
  });
  if (!backend) std::abort();
  std::uint64_t seq = 0;
  std::vector<MirrorItem> batch;
  double batch_s = 0;
  double progress_s = 0;
  std::uint64_t server_ns = 0;
  std::uint64_t client_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (std::size_t i = 0; i < kMirrorBatchSize; ++i) {
      StoredEvent e = stored_sample(++seq);
      batch.push_back(mirror_item(e, serialize_event(e)));
    }
    std::uint64_t server0 = process_cpu_ns(*backend);
    std::uint64_t client0 = thread_cpu_ns();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!store->write_batch(batch)) state.SkipWithError("batch failed");
    auto t1 = Clock::now();
    MirrorProgress progress;
    progress.mirrored_last_seq = seq;
    progress.sent = seq;
    if (!store->record_progress("bench-hub", 1, progress)) state.SkipWithError("progress failed");
    auto t2 = Clock::now();
    state.PauseTiming();
    client_ns += thread_cpu_ns() - client0;
    server_ns += process_cpu_ns(*backend) - server0;
    batch_s += std::chrono::duration<double>(t1 - t0).count();
    progress_s += std::chrono::duration<double>(t2 - t1).count();
    state.ResumeTiming();
  }
  auto per_flush = [&](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
  state.counters["batch_us"] = per_flush(batch_s * 1e6);
  state.counters["progress_us"] = per_flush(progress_s * 1e6);
  state.counters["server_cpu_us"] = per_flush(static_cast<double>(server_ns) / 1e3);
  state.counters["client_cpu_us"] = per_flush(static_cast<double>(client_ns) / 1e3);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kMirrorBatchSize),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PgFlush)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MirrorThroughput(benchmark::State& state) {
  const auto appenders = static_cast<std::uint64_t>(state.range(0));
  const bool mirrored = state.range(1) != 0;
  const auto in_flight = static_cast<std::size_t>(state.range(2));
  const std::uint64_t per_thread = 1000;
  const std::uint64_t total = appenders * per_thread;
  zelm::store::testing::Scratch scratch;
  std::shared_ptr<TraceStore> store = std::make_shared<DiscardingStore>();
  std::shared_ptr<zelm::store::PgPool> pool;
  if (mirrored) {
    zelm::store::PgPoolOptions options = trace_store_pool_options();
    options.max_connections = std::max(options.max_connections, in_flight + 3);
    auto made = zelm::store::testing::make_test_pool(scratch, options);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    pool = *made;
    store = make_pg_trace_store(pool);
  }
  double rate = 0;
  std::uint64_t dropped = 0;
  std::vector<std::int64_t> latencies(total);
  int round = 0;
  for (auto _ : state) {
    std::unique_ptr<MirroredChain> chain;
    std::shared_ptr<AuditLog> log;
    std::string dir;
    if (mirrored) {
      // A chain of its own per round: every row is a new one.
      chain = std::make_unique<MirroredChain>(store, "bench-hub-" + std::to_string(++round), in_flight);
      log = chain->log;
    } else {
      dir = scratch_dir();
      log = open_log(dir + "/audit.redb");
    }
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (std::uint64_t t = 0; t < appenders; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < per_thread; ++i) {
          auto a0 = Clock::now();
          if (!log->append_wait(sample_event(t * per_thread + i))) failed = true;
          latencies[t * per_thread + i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a0).count();
        }
      });
    }
    for (auto& th : threads) th.join();
    if (mirrored) {
      const MirrorStats& stats = *log->mirror()->stats;
      while (stats.sent.load() + stats.dropped.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      dropped = stats.dropped.load();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rate = static_cast<double>(total) / seconds;
    if (failed) state.SkipWithError("append failed");
    if (!mirrored) {
      log->shutdown();
      log.reset();
      std::filesystem::remove_all(dir);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["events_per_s"] = rate;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["p50_us"] = static_cast<double>(latencies[total / 2]) / 1e3;
  state.counters["p99_us"] = static_cast<double>(latencies[total * 99 / 100]) / 1e3;
}
BENCHMARK(BM_MirrorThroughput)
    ->Args({64, 0, 0})
    ->Args({64, 1, 1})
    ->Args({64, 1, 4})
    ->Args({64, 1, kMirrorStoreCallsInFlight})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_TraceLookup(benchmark::State& state) {
  constexpr std::uint64_t kEvents = 1'000'000;
  constexpr std::uint64_t kPerRequest = 4;
  constexpr std::uint64_t kLoadBatch = 5000;
  zelm::store::testing::Scratch scratch;
  auto pool = zelm::store::testing::make_test_pool(scratch, zelm::store::PgPoolOptions{});
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  auto store = make_pg_trace_store(*pool);
  if (!store->register_chain("bench-hub", "1", 1000)) std::abort();
  std::vector<MirrorItem> batch;
  batch.reserve(kLoadBatch);
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    StoredEvent e = stored_sample(seq);
    e.request_id = request_id_hex(RequestId{1ull << 63, (seq - 1) / kPerRequest});
    batch.push_back(mirror_item(e, serialize_event(e)));
    if (batch.size() == kLoadBatch || seq == kEvents) {
      auto stored = store->write_batch(batch);
      if (!stored || *stored != 0) std::abort();
      batch.clear();
    }
  }
  (void)(*pool)->run("analyze", [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec("ANALYZE audit_trace_events");
  });
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> pick(0, kEvents / kPerRequest - 1);
  for (auto _ : state) {
    auto rows = store->lookup_request(request_id_hex(RequestId{1ull << 63, pick(rng)}));
    if (!rows || rows->size() != kPerRequest) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TraceLookup)->Unit(benchmark::kMicrosecond);

void BM_LocalChainSearch(benchmark::State& state) {
  constexpr std::uint64_t kEvents = 100'000;
  std::string dir = scratch_dir();
  auto log = open_log(dir + "/audit.redb");
  {
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 64; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = t; i < kEvents; i += 64) {
          if (!log->append_wait(sample_event(i))) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  TraceQuery query;
  query.principal = "key:nobody";
  query.limit = 100;
  for (auto _ : state) {
    auto page = search_local_chain(*log, query, FleetUnknown{});
    if (!page || page->scanned != kEvents) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(page);
  }
  log->shutdown();
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalChainSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
