// Response cache and stream tee costs. Hits are measured from the key to
// the answer bytes in memory: the lookup and either the copy of the stored
// (compressed) bytes into the answer or their inflation; the key digest of
// the request body is measured on its own. The tee is measured on 1 MB of chat-completions SSE in 512-byte
// chunks, against the same relay (a copy of every chunk into the answer
// buffer) without the tee, in the same binary and run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/metrics/hub_metrics.h"
#include "hub/cache/response_cache.h"
#include "hub/stream/stream_tee.h"

namespace {

namespace cache = zelm::pipeline::cache;
using zelm::pipeline::StreamTee;
using zelm::pipeline::StreamTeeOptions;

// A messages-dialect answer of exactly `bytes` bytes (its text padded with
// counted words), compressible about as well as real model output.
std::string answer_body(std::size_t bytes) {
  std::string head = R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":")";
  std::string tail = R"("}],"usage":{"input_tokens":12,"output_tokens":34}})";
  std::string text;
  for (std::size_t i = 0; head.size() + text.size() + tail.size() < bytes; ++i) {
    text += "word" + std::to_string(i * 2654435761u % 4099) + ' ';
  }
  text.resize(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0);
  return head + text + tail;
}

std::shared_ptr<cache::ResponseCache> make_cache() {
  zelm::config::CacheCfg cfg;
  cfg.enabled = true;  // the default capacity: stores settle into evictions
  cfg.max_entry_bytes = 4 << 20;
  zelm::config::CacheModelCfg rule;
  rule.connector = "c1";
  rule.mode = zelm::config::CacheMode::Always;
  cfg.models.push_back(rule);
  return cache::build(cfg, {}, std::make_shared<zelm::metrics::HubMetrics>(), 10000);
}

cache::CachePlan plan_for(const cache::ResponseCache& c, const cache::CacheKey& key) {
  cache::CachePlan plan;
  plan.connector = "c1";
  plan.model = "m1";
  plan.scope = "key:bench";
  plan.ttl_s = 3600;
  plan.counters = c.settings()->rules.front().counters;
  plan.key = key;
  plan.max_entry_bytes = c.settings()->max_entry_bytes;
  return plan;
}

// A request body of about 1 KB; the answer is `state.range(0)` bytes.
void hit(benchmark::State& state, bool inflate) {
  auto c = make_cache();
  std::string request = answer_body(1024);
  std::string answer = answer_body(static_cast<std::size_t>(state.range(0)));
  cache::CacheKey epoch{};
  cache::CacheKey key = cache::key_for(epoch, "key:bench", "c1", "m1", std::nullopt, request);
  cache::store_in_place(*c, plan_for(*c, key), answer, "application/json", false);
  for (auto _ : state) {
    auto entry = c->map().get(key);
    if (inflate) {
      auto body = cache::inflate_entry(**entry);
      benchmark::DoNotOptimize(body);
    } else {
      std::string body = (*entry)->body;  // the answer takes its own copy
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The key digest of a request body of `state.range(0)` bytes, which every
// cacheable request pays before its lookup.
void key_digest(benchmark::State& state) {
  std::string request = answer_body(static_cast<std::size_t>(state.range(0)));
  cache::CacheKey epoch{};
  for (auto _ : state) {
    cache::CacheKey k = cache::key_for(epoch, "key:bench", "c1", "m1", std::nullopt, request);
    benchmark::DoNotOptimize(k);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(key_digest)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void hit_compressed(benchmark::State& state) { hit(state, false); }
void hit_inflated(benchmark::State& state) { hit(state, true); }
BENCHMARK(hit_compressed)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(hit_inflated)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Stores of 1 KB answers under distinct keys (key digest, compression,
// entry, insert and counters), from 1 and 8 threads on one cache.
std::shared_ptr<cache::ResponseCache> shared_cache;
void store_1k(benchmark::State& state) {
  if (state.thread_index() == 0) shared_cache = make_cache();
  std::string answer = answer_body(1024);
  std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 40;
  cache::CacheKey epoch{};
  for (auto _ : state) {
    std::string request = std::to_string(n++);
    cache::CacheKey key = cache::key_for(epoch, "key:bench", "c1", "m1", std::nullopt, request);
    benchmark::DoNotOptimize(cache::store_in_place(*shared_cache, plan_for(*shared_cache, key), answer,
                                                   "application/json", false));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(store_1k)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::vector<cache::SharedBytes> sse_chunks() {
  std::string stream;
  std::size_t i = 0;
  while (stream.size() < (1 << 20)) {
    stream += R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
              std::to_string(i++ % 1000) + R"( "},"finish_reason":null}]})" + "\n\n";
  }
  stream += "data: [DONE]\n\n";
  std::vector<cache::SharedBytes> chunks;
  for (std::size_t at = 0; at < stream.size(); at += 512) {
    chunks.push_back(std::make_shared<const std::string>(stream.substr(at, 512)));
  }
  return chunks;
}

const std::vector<cache::SharedBytes>& chunks() {
  static const std::vector<cache::SharedBytes> c = sse_chunks();
  return c;
}

std::size_t total_size() {
  std::size_t n = 0;
  for (const auto& c : chunks()) n += c->size();
  return n;
}

// The relay alone: every chunk copied into the answer buffer.
void relay_plain(benchmark::State& state) {
  std::string out(total_size(), '\0');
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& c : chunks()) {
      std::memcpy(out.data() + at, c->data(), c->size());
      at += c->size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size()));
}

// The same relay through a tee with cache capture, tail, digest and the
// completion (metrics, digest rendering, the audit event handed over).
void relay_tee(benchmark::State& state, bool capture, bool digest) {
  auto metrics = std::make_shared<zelm::metrics::HubMetrics>();
  auto c = make_cache();
  std::string out(total_size(), '\0');
  for (auto _ : state) {
    StreamTeeOptions o;
    o.connector = "c1";
    o.start = std::chrono::steady_clock::now();
    o.metrics = metrics;
    if (capture) o.cache = zelm::pipeline::TeeCacheCapture{c, plan_for(*c, cache::CacheKey{})};
    o.perf = [](const zelm::pipeline::StreamPerfFacts& f) { benchmark::DoNotOptimize(f.tail.data()); };
    if (digest) o.digest_budget = 10000;
    o.audit = zelm::pipeline::StreamAuditContext{};
    o.emit_audit = [](zelm::audit::AuditEvent e) { benchmark::DoNotOptimize(e.fields.response_body); };
    StreamTee tee(std::move(o));
    std::size_t at = 0;
    for (const auto& chunk : chunks()) {
      tee.on_chunk(chunk);
      std::memcpy(out.data() + at, chunk->data(), chunk->size());
      at += chunk->size();
    }
    tee.on_end();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size()));
}
void relay_tee_capture(benchmark::State& state) { relay_tee(state, true, false); }
void relay_tee_digest(benchmark::State& state) { relay_tee(state, true, true); }
BENCHMARK(relay_plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(relay_tee_capture)->Unit(benchmark::kMicrosecond);
BENCHMARK(relay_tee_digest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
