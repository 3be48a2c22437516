// The routing registry on 1,000 backends and 10,000 connectors (a memory
// store); each benchmark reports its own ratio.
//   RoutingRead        per call: load the route table and find the
//                      connector, load the alias map and resolve the name,
//                      load the tier overlay and find the caller's tier;
//                      the same three finds behind plain pointers run as
//                      RoutingReadPlain. Targets: Swappable at most 1.2x
//                      plain, no allocation per call, 8 threads at least 6x
//                      the calls per second of one.
//   InstallVsBuild     one install (row scan, compile, route entries, the
//                      three swaps) against proxy::build_client over the
//                      same connectors as configured ones (target: <= 2x);
//                      heap held by the installed snapshot against the
//                      encoded rows (target: <= 3x).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>

#include "bench/allocation_counter.h"
#include "bench/registry_rows.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"
#include "hub/state/registry_install.h"
#include "hub/upstream/proxy.h"

namespace zelm::registry {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kBackends = 1000;
constexpr int kConnectors = 10000;
constexpr int kAliases = 100;
constexpr int kTiers = 50;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string tier_name(int i) { return fmt::format("key:user{:02}", i); }

// A hub state over a memory registry holding the rows, aliases and tier
// rows, with one install done.
struct Fixture {
  Fixture() {
    std::vector<config::ModelAliasCfg> models;
    for (int a = 0; a < kAliases; ++a) {
      models.push_back(config::ModelAliasCfg{fmt::format("alias-{:03}", a), bench::connector_name(a * 7)});
    }
    if (!bench::with_memory_registry(state, pool, io, std::move(models))) return;
    auto doc = guards::parse_policy_doc("");
    if (!doc) return;
    auto compiled = guards::compile_policy(guards::build_state(*doc, guards::PolicyDoc{}));
    if (!compiled) return;
    state.policy = std::make_shared<guards::PolicyState>(std::move(*compiled), *doc, guards::PolicyDoc{});

    rows = bench::bench_rows(kBackends, kConnectors);
    for (const auto& row : rows) encoded_bytes += row.key.size() + row.bytes.size();
    if (!state.registry->store->write_rows(rows)) return;
    for (int t = 0; t < kTiers; ++t) {
      Tier tier;
      tier.name = tier_name(t);
      for (int m = 0; m < 20; ++m) tier.connectors.push_back(bench::connector_name(t * 20 + m));
      if (!state.registry->store->create_tier(tier)) return;
    }
    if (!bench::run(io, state::install_snapshot(state))) return;
    ready = true;
  }
  ~Fixture() { state.proxy_registry.reset(); }

  runtime::BlockingPool pool{2};
  asio::io_context io;
  state::HubState state;
  std::vector<RegistryStore::RowWrite> rows;
  std::size_t encoded_bytes = 0;
  bool ready = false;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The names each call asks for, built before timing.
struct CallNames {
  std::vector<std::string> models;
  std::vector<std::string> principals;
};
const CallNames& call_names() {
  static const CallNames names = [] {
    CallNames n;
    for (int i = 0; i < 1024; ++i) {
      n.models.push_back(i % 2 == 0 ? fmt::format("alias-{:03}", i % kAliases) : bench::connector_name(i * 13 % kConnectors));
      n.principals.push_back(tier_name(i % kTiers));
    }
    return n;
  }();
  return names;
}

std::size_t route_once(const pipeline::proxy::ProxyRegistry& routes, const AliasMap& aliases,
                       const guards::TierOverlay& overlay, const std::string& model,
                       const std::string& principal) {
  std::string id = resolve_alias(aliases, model);
  std::size_t found = routes.connectors.count(id);
  auto tier = overlay.by_principal.find(principal);
  if (tier != overlay.by_principal.end()) found += tier->second.count(id);
  return found;
}

void report(benchmark::State& bench, std::uint64_t allocs_before) {
  bench.SetItemsProcessed(bench.iterations());
  if (bench.thread_index() == 0) {
    const auto allocs = zelm::bench::allocations() - allocs_before;
    bench.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  }
}

void RoutingRead(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  const CallNames& names = call_names();
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 97;
  std::size_t found = 0;
  const auto allocs_before = zelm::bench::allocations();
  for (auto _ : bench) {
    auto routes = state::proxy_routes(f.state);
    auto aliases = f.state.model_aliases->load();
    auto overlay = f.state.policy->tier_overlay.load();
    found += route_once(*routes, *aliases, *overlay, names.models[i & 1023], names.principals[i & 1023]);
    ++i;
  }
  benchmark::DoNotOptimize(found);
  report(bench, allocs_before);
}
BENCHMARK(RoutingRead)->Threads(1)->Threads(8)->UseRealTime();

void RoutingReadPlain(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  const CallNames& names = call_names();
  // Held for the run: the plain pointers below stay valid.
  static const auto routes = state::proxy_routes(f.state);
  static const auto aliases = f.state.model_aliases->load();
  static const auto overlay = f.state.policy->tier_overlay.load();
  const pipeline::proxy::ProxyRegistry* routes_ptr = routes.get();
  const AliasMap* aliases_ptr = aliases.get();
  const guards::TierOverlay* overlay_ptr = overlay.get();
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 97;
  std::size_t found = 0;
  const auto allocs_before = zelm::bench::allocations();
  for (auto _ : bench) {
    benchmark::DoNotOptimize(routes_ptr);
    found += route_once(*routes_ptr, *aliases_ptr, *overlay_ptr, names.models[i & 1023], names.principals[i & 1023]);
    ++i;
  }
  benchmark::DoNotOptimize(found);
  report(bench, allocs_before);
}
BENCHMARK(RoutingReadPlain)->Threads(1)->Threads(8)->UseRealTime();

void InstallVsBuild(benchmark::State& bench) {
  Fixture& f = fixture();
  if (!f.ready) return bench.SkipWithError("fixture");
  auto scanned = f.state.registry->store->scan_rows();
  if (!scanned) return bench.SkipWithError("scan");
  auto compiled = bench::run(f.io, state::compile_routes(f.state, *scanned));
  if (!compiled) return bench.SkipWithError("compile");
  const auto& configured = compiled->snapshot.proxy_connectors;
  const auto resolve = pipeline::proxy::startup_resolver();
  double install_ms = 0;
  double build_ms = 0;
  double held_bytes = 0;
  for (auto _ : bench) {
    // The old snapshot goes before the heap is measured, so what the new one
    // holds is the difference.
    auto empty = net::HttpClient::create(f.io.get_executor());
    if (!empty) return bench.SkipWithError("client");
    f.state.proxy_registry->store(pipeline::proxy::ProxyRegistry{{}, std::move(*empty), nullptr});
    f.state.model_aliases->store(AliasMap{});
    f.state.policy->tier_overlay.store(guards::TierOverlay{});
    const auto heap_before = mallinfo2().uordblks;
    auto t0 = Clock::now();
    if (!bench::run(f.io, state::install_snapshot(f.state))) return bench.SkipWithError("install");
    install_ms += ms_since(t0);
    held_bytes += static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
    t0 = Clock::now();
    auto built = pipeline::proxy::build_client(configured, resolve, f.io.get_executor());
    build_ms += ms_since(t0);
    if (!built) return bench.SkipWithError("build_client");
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["install_ms"] = install_ms / n;
  bench.counters["build_client_ms"] = build_ms / n;
  bench.counters["ratio"] = install_ms / build_ms;
  bench.counters["held_per_encoded"] = held_bytes / n / static_cast<double>(f.encoded_bytes);
}
BENCHMARK(InstallVsBuild)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelm::registry

BENCHMARK_MAIN();
