// Agent session memory micro-benchmarks.
//   MemoryRecallStore: one recall and one store of a live session, keys
//     taken in turn from 100,000 live sessions (limits raised so nothing is
//     evicted); BareMapFindAssign: the same keys and transcripts in a
//     std::unordered_map (find, then assign). Compare the two times.
//   MemoryPurge/N: N sessions expire at once; the time of the one store
//     that purges them (it grows with N, not with the live sessions).
//   ViewRebuild: the agents view rebuilt from 10,000 stored agents on the
//     embedded store; StoreScan: the store's own scan of that namespace.
//     Compare the two times.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time/clock.h"
#include "hub/agents/catalog.h"
#include "hub/agents/memory.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/testing/store_fixtures.h"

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
}
BENCHMARK(MemoryPurge)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// 10,000 dynamic agents in an embedded store file, opened once.
struct StoredAgents {
  store::testing::Scratch scratch;
  std::shared_ptr<store::KvStore> kv;
  std::shared_ptr<AgentCatalog> catalog;

  StoredAgents() {
    kv = *store::open_embedded_store(scratch.path("agents.redb"));
    catalog = std::make_shared<AgentCatalog>(std::vector<AgentManifest>{}, kv);
    (void)catalog->load();
    for (int i = 0; i < 10'000; ++i) {
      AgentManifest m;
      m.id = "agent-" + std::to_string(i);
      m.display_name = "Agent " + std::to_string(i);
      m.llm.connector = "brain";
      m.tools.allowed = {"echo", "search"};
      m.prompt.system = "You are a helpful agent.";
      (void)catalog->put(m);
    }
  }
};

StoredAgents& stored() {
  static StoredAgents agents;
  return agents;
}

void ViewRebuild(benchmark::State& state) {
  StoredAgents& s = stored();
  for (auto _ : state) {
    s.catalog->rebuild();
    benchmark::DoNotOptimize(s.catalog->view()->size());
  }
}
BENCHMARK(ViewRebuild)->Unit(benchmark::kMillisecond);

void StoreScan(benchmark::State& state) {
  StoredAgents& s = stored();
  for (auto _ : state) {
    auto rows = s.kv->scan(kAgentsNamespace);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(StoreScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelm::agents

BENCHMARK_MAIN();
