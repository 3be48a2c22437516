// The registry admin API on 1,000 backends and 10,000 connectors (a memory
// store): each benchmark times both sides in one run and reports their
// ratio.
//   WriteVsInstall   a connector update with its row scan, snapshot
//                    pre-check, conditional write and reinstall, against one
//                    bare install of the same rows (target: ratio <= 2.5).
//   RoutingReadP99   the request path's route lookup (load the installed
//                    table, find one id), p99 of batches of 100, while
//                    installs run back to back on another thread, against
//                    the same with no install running (target: <= 1.2).
//   ListVsScan       GET /admin/registry/connectors (guard, listing, JSON)
//                    against the store's scan and decode (target: <= 1.5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/registry_rows.h"
#include "hub/auth/authenticate.h"
#include "hub/auth/blocklist.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"
#include "hub/admin/registry/checks.h"
#include "hub/admin/registry/registry_routes.h"
#include "hub/state/registry_install.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"
#include "hub/upstream/proxy.h"

namespace zelm::registry::admin {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kBackends = 1000;
constexpr int kConnectors = 10000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using bench::run;

// A hub state over a memory registry holding the rows, with the route table
// installed once, and an admin:read key.
struct Fixture {
  Fixture() {
    if (!bench::with_memory_registry(state, pool, io)) return;
    const std::vector<RegistryStore::RowWrite> rows = bench::bench_rows(kBackends, kConnectors);
    if (!state.registry->store->write_rows(rows)) return;
    if (!run(io, state::install_snapshot(state))) return;
    auto keys = store::open_embedded_keystore(scratch.path("keys.redb"));
    if (!keys) return;
    auto secret = (*keys)->insert("ops");
    if (!secret) return;
    key = *secret;
    state.auth = std::make_shared<const auth::AuthContext>(
        auth::AuthContext{*keys, nullptr, nullptr, &pool});
    auto blocklist = auth::Blocklist::open(std::make_shared<store::MemKv>(), std::nullopt, pool);
    if (!blocklist) return;
    state.blocklist = *blocklist;
    auto doc =
        guards::parse_policy_doc("[principals.\"key:ops\"]\nconnectors = [\"admin:read\"]\n");
    if (!doc) return;
    auto compiled = guards::compile_policy(guards::build_state(*doc, guards::PolicyDoc{}));
    if (!compiled) return;
    state.policy =
        std::make_shared<guards::PolicyState>(std::move(*compiled), *doc, guards::PolicyDoc{});
    ready = true;
  }
  ~Fixture() { state.proxy_registry.reset(); }

  store::testing::Scratch scratch;
  runtime::BlockingPool pool{2};
  asio::io_context io;
  state::HubState state;
  std::string key;
  bool ready = false;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

asio::awaitable<bool> write_connector(const state::HubState& state, std::uint64_t round) {
  auto rows = co_await scan_rows(state);
  if (!rows) co_return false;
  Connector row = rows->connectors.at("c00042");
  const std::uint64_t expected = row.version;
  row.display_name = fmt::format("round {}", round);
  rows->connectors.insert_or_assign(row.id, row);
  if (auto refused = co_await check_snapshot_compiles(state, *rows)) co_return false;
  if (!state.registry->store->update_connector(row, expected)) co_return false;
  auto rebuilt = co_await rebuild_snapshot_after_write(state);
  co_return rebuilt.has_value();
}

void WriteVsInstall(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  double install_ms = 0;
  double write_ms = 0;
  std::uint64_t round = 0;
  for (auto _ : bench) {
    auto t0 = Clock::now();
    if (!run(f.io, state::install_snapshot(f.state))) return bench.SkipWithError("install");
    install_ms += ms_since(t0);
    t0 = Clock::now();
    if (!run(f.io, write_connector(f.state, ++round))) return bench.SkipWithError("write");
    write_ms += ms_since(t0);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["install_ms"] = install_ms / n;
  bench.counters["write_ms"] = write_ms / n;
  bench.counters["ratio"] = write_ms / install_ms;
}
BENCHMARK(WriteVsInstall)->Iterations(5)->Unit(benchmark::kMillisecond);

// p99 of batches of 100 route lookups on this thread.
double lookup_p99_us(const state::HubState& state, int batches) {
  std::vector<double> samples;
  samples.reserve(batches);
  std::size_t found = 0;
  for (int i = 0; i < batches; ++i) {
    auto t0 = Clock::now();
    for (int j = 0; j < 100; ++j) {
      auto routes = state::proxy_routes(state);
      found += routes->connectors.count(bench::connector_name((i * 100 + j) % kConnectors));
    }
    samples.push_back(ms_since(t0) * 1000.0);
  }
  benchmark::DoNotOptimize(found);
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(samples.size() * 0.99)];
}

void RoutingReadP99(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  double idle = 0;
  double busy = 0;
  (void)lookup_p99_us(f.state, 500);  // warm-up
  for (auto _ : bench) {
    idle = lookup_p99_us(f.state, 2000);
    std::atomic<bool> stop{false};
    std::thread installer([&] {
      asio::io_context io;
      while (!stop.load()) (void)run(io, state::install_snapshot(f.state));
    });
    busy = lookup_p99_us(f.state, 2000);
    stop = true;
    installer.join();
  }
  bench.counters["idle_p99_us"] = idle;
  bench.counters["busy_p99_us"] = busy;
  bench.counters["ratio"] = busy / idle;
}
BENCHMARK(RoutingReadP99)->Iterations(3)->Unit(benchmark::kMillisecond);

void ListVsScan(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  double list_ms = 0;
  double scan_ms = 0;
  for (auto _ : bench) {
    auto t0 = Clock::now();
    auto scanned = f.state.registry->store->list_connectors();
    if (!scanned) return bench.SkipWithError("scan");
    benchmark::DoNotOptimize(scanned);
    scan_ms += ms_since(t0);
    ingress::RouteRequest routed;
    routed.request.method = "GET";
    routed.request.path = "/admin/registry/connectors";
    routed.request.headers.add("Authorization", "Bearer " + f.key);
    t0 = Clock::now();
    net::Response answer = run(f.io, list_connectors(f.state, std::move(routed)));
    list_ms += ms_since(t0);
    if (answer.status != 200) return bench.SkipWithError("listing");
  }
  bench.counters["scan_ms"] = scan_ms / static_cast<double>(bench.iterations());
  bench.counters["list_ms"] = list_ms / static_cast<double>(bench.iterations());
  bench.counters["ratio"] = list_ms / scan_ms;
}
BENCHMARK(ListVsScan)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelm::registry::admin

BENCHMARK_MAIN();
