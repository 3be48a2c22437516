// The install beacon's cost on a main-listener request.
//
// Each case sends the same GET through the main listener's service
// (ingress::build_public_router: compression layer, route dispatch, the
// beacon, a trivial supplied handler) and awaits its answer, in one
// coroutine on one io thread, through two services in turn: one with the
// beacon bypassed (the tracker holds no store, so the request passes on
// untouched) and one with it on (a memory store). Batches of 64 requests
// alternate between the two, the first of each pair changing every time,
// so that both see the same machine; the counters bypassed_ns and
// beacon_ns are their mean times per request, ratio the second over the
// first, and *_allocs the heap allocations per request (all threads
// counted, the pool's recording included). The requests:
//   plain      no install headers, a handler that authenticates nobody: the
//              beacon makes a context and records nothing;
//   headers    x-quor-install, x-quor-build, x-quor-platform and
//              user-agent, and a handler that stores a principal in the
//              context as authentication does: the report is recorded on
//              the blocking pool (two threads), which nothing waits for;
//   derived    as `headers` without the install headers: the id is derived
//              and the report recorded the same way.
// The handler does nothing else, so the beacon's share is as large as it
// can be; a real call adds authentication, the pipeline and the upstream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/allocation_counter.h"
#include "hub/ingress/routes.h"
#include "hub/observability/install_texts.h"
#include "hub/observability/install_tracker.h"
#include "hub/store/mem_kv.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kBodyLimit = 1 << 20;

net::Request request_for(bool install_headers) {
  net::Request r;
  r.method = "GET";
  r.target = "/bench/call";
  r.path = "/bench/call";
  r.headers.add("host", "127.0.0.1:8080");
  r.headers.add("accept", "*/*");
  if (install_headers) {
    r.headers.add("x-quor-install", "bench-install-0001");
    r.headers.add("x-quor-build", "v2.1.0+abc1234 beta");
    r.headers.add("x-quor-platform", "Linux/6.8/X86_64");
    r.headers.add("user-agent", "quor-app/2.1 (bench)");
  } else {
    r.headers.add("user-agent", "curl/8.0");
  }
  r.peer.ip = "127.0.0.1";
  return r;
}

Handler handler(bool authenticates) {
  return [authenticates](RouteRequest routed) -> asio::awaitable<net::Response> {
    if (authenticates && routed.install != nullptr) {
      routed.install->principal = std::pair{std::string("key:bench"), std::optional<std::string>()};
    }
    co_return net::make_response(200, "text/plain", "ok");
  };
}

constexpr int kBatch = 64;

struct Arm {
  net::Service service;
  double nanoseconds = 0;
  std::uint64_t allocations = 0;
  std::uint64_t requests = 0;
};

asio::awaitable<bool> batch(Arm& arm, const net::Request& sample) {
  bool ok = true;
  const std::uint64_t made = bench::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) {
    net::Request request = sample;
    net::Response answer = co_await arm.service.handle(std::move(request));
    ok = ok && answer.status == 200;
    benchmark::DoNotOptimize(answer);
  }
  arm.nanoseconds += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  arm.allocations += bench::allocations() - made;
  arm.requests += kBatch;
  co_return ok;
}

asio::awaitable<void> drive(benchmark::State& bench, Arm& bypassed, Arm& beacon, const net::Request& sample,
                            bool& ok) {
  bool beacon_first = false;
  for (auto _ : bench) {
    Arm& first = beacon_first ? beacon : bypassed;
    Arm& second = beacon_first ? bypassed : beacon;
    ok = (co_await batch(first, sample)) && ok;
    ok = (co_await batch(second, sample)) && ok;
    beacon_first = !beacon_first;
  }
}

std::optional<net::Service> service_of(runtime::BlockingPool& pool, bool beacon, bool authenticates) {
  state::HubState state;
  state.blocking = &pool;
  if (beacon) state.installs = std::make_shared<installs::InstallTracker>(store::make_memory_store());
  SuppliedRoutes supplied{{.method = "GET", .path = "/bench/call", .handler = handler(authenticates)}};
  auto service = build_public_router(state, kBodyLimit, std::nullopt, false, std::nullopt, supplied);
  if (!service) return std::nullopt;
  return std::move(*service);
}

void Beacon(benchmark::State& bench, bool authenticates, bool install_headers) {
  runtime::BlockingPool pool(2);
  auto off = service_of(pool, false, authenticates);
  auto on = service_of(pool, true, authenticates);
  if (!off || !on) return bench.SkipWithError("router");
  Arm bypassed{std::move(*off)};
  Arm beacon{std::move(*on)};
  const net::Request sample = request_for(install_headers);
  asio::io_context io;
  bool ok = true;
  asio::co_spawn(io, drive(bench, bypassed, beacon, sample, ok), asio::detached);
  io.run();
  if (!ok) bench.SkipWithError("the route refused");
  auto per_request = [](double total, const Arm& arm) { return total / static_cast<double>(arm.requests); };
  bench.counters["bypassed_ns"] = per_request(bypassed.nanoseconds, bypassed);
  bench.counters["beacon_ns"] = per_request(beacon.nanoseconds, beacon);
  bench.counters["ratio"] = beacon.nanoseconds / bypassed.nanoseconds;
  bench.counters["bypassed_allocs"] = per_request(static_cast<double>(bypassed.allocations), bypassed);
  bench.counters["beacon_allocs"] = per_request(static_cast<double>(beacon.allocations), beacon);
  (void)pool.shutdown(std::chrono::seconds(10));
}

// A fixed count (pairs of batches): the recording cases queue a report per
// request, and the queue must stay short of its bound.
constexpr std::int64_t kPairs = 1'000;

BENCHMARK_CAPTURE(Beacon, plain, false, false)->Iterations(kPairs)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, headers, true, true)->Iterations(kPairs)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, derived, true, false)->Iterations(kPairs)->Repetitions(5);

}  // namespace
}  // namespace zelm::ingress

BENCHMARK_MAIN();
