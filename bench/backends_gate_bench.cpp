// The gate in front of a supervised local model server, on the path of a
// passthrough call whose route names a `backend` that is ready:
//   - GateReady: co_await backend_gate::gate_request() for "kokoro" in the
//     ready state, its program and two model files present (three stat
//     calls, the registry lookup and the status row copy), answering
//     "forward";
//   - NoBackend (the counterpart): the same step of a call on a route
//     without a `backend`, a co_await of a coroutine that answers
//     "forward" at once (what the route does when it has no gate to ask).
// Both run in one coroutine on an io_context of the benchmark thread, so
// neither includes a hop between threads; the difference is the gate's own
// cost per call, to be set beside the cost of the forwarded request.
//   - GateThenForwardVsForward: the gate set beside a forwarded request.
//     Each iteration makes one GET over loopback through the hub's HTTP
//     client (backend_supervisor::probe_status: a new client and
//     connection per call) to a plain server thread of this program that
//     answers 200 at once, alone (the counterpart) and after the gate on
//     the ready backend, each going first every other iteration.
//     Counters: forward_us, gated_us, gate_us (the gate's part of
//     gated_us), ratio (gated over forward; at most 1.02 is the goal) and
//     the allocations per call of each. The hub's passthrough request does more than this GET (the
//     pipeline, a pooled connection instead of a new one), so this ratio
//     bounds the gate's share from one side only.
// `allocs_per_call` counts every heap allocation of the call; the gate
// must add none to the forwarded request's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/allocation_counter.h"
#include "bench/local_fixtures.h"
#include "hub/backends/gate.h"
#include "hub/backends/probe.h"

namespace {

namespace asio = boost::asio;
namespace gate = zelm::backend_gate;
namespace supervisor = zelm::backend_supervisor;

// A scratch directory with the program and the two model files of a
// kokoro row; removed at exit.
struct ScratchFiles {
  zelm::bench::ScratchDir dir{"zelm-gate-bench"};
  ScratchFiles() {
    for (const char* name : {"kokoro-server", "kokoro-v1.0.onnx", "voices-v1.0.bin"}) {
      std::ofstream(dir.file(name)) << "x";
    }
  }
};

zelm::config::LocalBackendCfg kokoro_row(const ScratchFiles& files) {
  zelm::config::LocalBackendCfg row;
  row.id = "kokoro";
  row.exec = files.dir.file("kokoro-server");
  row.needs = {files.dir.file("kokoro-v1.0.onnx"), files.dir.file("voices-v1.0.bin")};
  row.health = "http://127.0.0.1:8880/health";
  return row;
}

// The row as the supervisor leaves it once the health check answers.
void mark_ready(supervisor::SupervisorRegistry& registry) {
  registry.update("kokoro", [](supervisor::BackendStatus& row) {
    row.state = supervisor::BackendState::Ready;
    row.running = true;
    row.healthy = true;
  });
}

// The route step of a call without a backend: nothing to ask.
asio::awaitable<std::optional<zelm::net::Response>> no_gate(supervisor::SupervisorRegistry* registry,
                                                            const std::string& backend) {
  benchmark::DoNotOptimize(registry);
  benchmark::DoNotOptimize(backend);
  co_return std::nullopt;
}

template <class Step>
void run_steps(benchmark::State& state, Step step) {
  asio::io_context io;
  std::uint64_t refused = 0;
  std::uint64_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One call outside the count warms the coroutine frame cache.
        if (co_await step()) ++refused;
        const auto before = zelm::bench::allocations();
        for (auto _ : state) {
          auto answer = co_await step();
          if (answer) ++refused;
          benchmark::DoNotOptimize(answer);
        }
        allocs = zelm::bench::allocations() - before;
      },
      asio::detached);
  io.run();
  if (refused != 0) state.SkipWithError("the gate refused a ready backend");
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void GateReady(benchmark::State& state) {
  const ScratchFiles files;
  supervisor::SupervisorRegistry registry({kokoro_row(files)}, {});
  mark_ready(registry);
  run_steps(state, [&registry] { return gate::gate_request(registry, "kokoro"); });
}
BENCHMARK(GateReady);

void NoBackend(benchmark::State& state) {
  const std::string backend = "kokoro";
  run_steps(state, [&backend] { return no_gate(nullptr, backend); });
}
BENCHMARK(NoBackend);

// The loopback server's answer to every request: an empty 200, the
// connection closed. No heap allocation.
void empty_answer(int fd) {
  static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  (void)::write(fd, kAnswer, sizeof kAnswer - 1);
}

void GateThenForwardVsForward(benchmark::State& state) {
  const ScratchFiles files;
  supervisor::SupervisorRegistry registry({kokoro_row(files)}, {});
  mark_ready(registry);
  const zelm::bench::LoopbackServer server("/v1/audio/speech", empty_answer);
  using Clock = std::chrono::steady_clock;
  Clock::duration forward_time{};
  Clock::duration gated_time{};
  Clock::duration gate_time{};
  std::uint64_t forward_allocs = 0;
  std::uint64_t gated_allocs = 0;
  bool failed = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        constexpr std::chrono::milliseconds kTimeout{2000};
        // One of each outside the count: the first connection, the frames.
        failed = !co_await supervisor::probe_status(server.url(), kTimeout) ||
                 (co_await gate::gate_request(registry, "kokoro")).has_value();
        auto forward = [&]() -> asio::awaitable<void> {
          const auto allocs = zelm::bench::allocations();
          const auto start = Clock::now();
          auto status = co_await supervisor::probe_status(server.url(), kTimeout);
          forward_time += Clock::now() - start;
          forward_allocs += zelm::bench::allocations() - allocs;
          if (status != 200u) failed = true;
        };
        auto gated = [&]() -> asio::awaitable<void> {
          const auto allocs = zelm::bench::allocations();
          const auto start = Clock::now();
          auto refused = co_await gate::gate_request(registry, "kokoro");
          gate_time += Clock::now() - start;
          std::optional<unsigned> status;
          if (!refused) status = co_await supervisor::probe_status(server.url(), kTimeout);
          gated_time += Clock::now() - start;
          gated_allocs += zelm::bench::allocations() - allocs;
          if (refused || status != 200u) failed = true;
        };
        // Each goes first every other time, so neither gains from order.
        bool forward_first = true;
        for (auto _ : state) {
          if (forward_first) {
            co_await forward();
            co_await gated();
          } else {
            co_await gated();
            co_await forward();
          }
          forward_first = !forward_first;
        }
      },
      asio::detached);
  io.run();
  if (failed) state.SkipWithError("a forwarded request failed or the gate refused");
  const double n = static_cast<double>(state.iterations());
  const double forward_us = std::chrono::duration<double, std::micro>(forward_time).count() / n;
  const double gated_us = std::chrono::duration<double, std::micro>(gated_time).count() / n;
  state.counters["forward_us"] = forward_us;
  state.counters["gated_us"] = gated_us;
  state.counters["gate_us"] = std::chrono::duration<double, std::micro>(gate_time).count() / n;
  state.counters["ratio"] = gated_us / forward_us;
  state.counters["forward_allocs"] = static_cast<double>(forward_allocs) / n;
  state.counters["gated_allocs"] = static_cast<double>(gated_allocs) / n;
}
BENCHMARK(GateThenForwardVsForward)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
