// The install beacon's cost on a main-listener request.
//
// Each case sends the same GET through the main listener's service
// (ingress::build_public_router: compression layer, route dispatch, the
// beacon, a trivial supplied handler) and awaits its answer, in one
// coroutine on one io thread, once with the beacon bypassed (the tracker
// holds no store, so the request passes on untouched) and once with it on
// (a memory store). The requests:
//   plain      no install headers, a handler that authenticates nobody: the
//              beacon makes a context and records nothing;
//   headers    x-quor-install, x-quor-build, x-quor-platform and
//              user-agent, and a handler that stores a principal in the
//              context as authentication does: the report is recorded on
//              the blocking pool (two threads), which nothing waits for;
//   derived    as `headers` without the install headers: the id is derived
//              and the report recorded the same way.
// The ratio of each request's beacon time to its bypassed time is the
// beacon's cost. The counter allocs is the heap allocations per request,
// all threads counted (the pool's recording included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

asio::awaitable<void> drive(benchmark::State& bench, const net::Service& service, const net::Request& sample,
                            bool& ok) {
  for (auto _ : bench) {
    net::Request request = sample;
    net::Response answer = co_await service.handle(std::move(request));
    if (answer.status != 200) ok = false;
    benchmark::DoNotOptimize(answer);
  }
}

void Beacon(benchmark::State& bench, bool beacon, bool authenticates, bool install_headers) {
  runtime::BlockingPool pool(2);
  state::HubState state;
  state.blocking = &pool;
  if (beacon) state.installs = std::make_shared<installs::InstallTracker>(store::make_memory_store());
  SuppliedRoutes supplied{{.method = "GET", .path = "/bench/call", .handler = handler(authenticates)}};
  auto service = build_public_router(state, kBodyLimit, std::nullopt, false, std::nullopt, supplied);
  if (!service) return bench.SkipWithError("router");
  const net::Request sample = request_for(install_headers);
  asio::io_context io;
  bool ok = true;
  const std::uint64_t before = bench::allocations();
  asio::co_spawn(io, drive(bench, *service, sample, ok), asio::detached);
  io.run();
  const std::uint64_t made = bench::allocations() - before;
  if (!ok) bench.SkipWithError("the route refused");
  bench.counters["allocs"] = benchmark::Counter(static_cast<double>(made) / static_cast<double>(bench.iterations()));
  (void)pool.shutdown(std::chrono::seconds(10));
}

// A fixed count: the recording cases queue one job per request on a pool
// of two threads, and the queue must stay bounded.
constexpr std::int64_t kRequests = 200'000;

BENCHMARK_CAPTURE(Beacon, plain/bypassed, false, false, false)->Iterations(kRequests)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, plain/beacon, true, false, false)->Iterations(kRequests)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, headers/bypassed, false, true, true)->Iterations(kRequests)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, headers/beacon, true, true, true)->Iterations(kRequests)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, derived/bypassed, false, true, false)->Iterations(kRequests)->Repetitions(5);
BENCHMARK_CAPTURE(Beacon, derived/beacon, true, true, false)->Iterations(kRequests)->Repetitions(5);

}  // namespace
}  // namespace zelm::ingress

BENCHMARK_MAIN();
