// Agent session memory micro-benchmarks.
//   MemoryRecallStore: one recall and one store of a live session, keys
//     taken in turn from 100,000 live sessions (limits raised so nothing is
//     evicted); BareMapFindAssign: the same keys and transcripts in a
//     std::unordered_map (find, then assign). Compare the two times.
//   MemoryPurge/N: N sessions expire at once; the time of the one store
//     that purges them (it grows with N, not with the live sessions).
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time/clock.h"
#include "hub/agents/memory.h"

namespace zelm::agents {
namespace {

constexpr std::size_t kLive = 100'000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kLive);
    for (std::size_t i = 0; i < kLive; ++i) out.push_back(compound_key("key:caller", "agent", "session-" + std::to_string(i)));
    return out;
  }();
  return all;
}

const std::string kTranscript(200, 't');

MemoryLimits roomy() {
  return MemoryLimits{.max_sessions = kLive * 2, .max_total_bytes = std::size_t{1} << 30, .max_entry_bytes = 1 << 20};
}

void MemoryRecallStore(benchmark::State& state) {
  time::ManualClock clock;
  AgentMemory memory(roomy(), &clock);
  for (const std::string& key : keys()) memory.store(key, kTranscript);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys()[i++ % kLive];
    auto recalled = memory.recall(key);
    benchmark::DoNotOptimize(recalled);
    memory.store(key, kTranscript);
  }
}
BENCHMARK(MemoryRecallStore);

void BareMapFindAssign(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  for (const std::string& key : keys()) map[key] = kTranscript;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys()[i++ % kLive];
    auto found = map.find(key);
    std::string recalled = found->second;
    benchmark::DoNotOptimize(recalled);
    found->second = kTranscript;
  }
}
BENCHMARK(BareMapFindAssign);

void MemoryPurge(benchmark::State& state) {
  const auto expired = static_cast<std::size_t>(state.range(0));
  time::ManualClock clock;
  std::unique_ptr<AgentMemory> memory;
  for (auto _ : state) {
    state.PauseTiming();
    memory.reset();  // the last round's memory goes outside the timing
    memory = std::make_unique<AgentMemory>(roomy(), &clock);
    for (std::size_t i = 0; i < expired; ++i) memory->store(keys()[i], kTranscript);
    clock.advance(std::chrono::hours(2));
    state.ResumeTiming();
    memory->store("fresh", kTranscript);
    benchmark::DoNotOptimize(memory->size());
  }
  state.PauseTiming();
  memory.reset();
  state.ResumeTiming();
}
BENCHMARK(MemoryPurge)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelm::agents

BENCHMARK_MAIN();
