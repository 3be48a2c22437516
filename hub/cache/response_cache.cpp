/*
 * Stores whole model answers as zstd frames in a weighted map and inflates them again for hits.
 * Settings supply the rule and the time to live, and the base digest and policy digest make an
 * epoch key that feeds every entry key. A store checks the size cap, compresses, inserts, and then
 * updates counters and gauges; an inflate that fails removes the entry. Large bodies go to the
 * blocking pool when there is one, and both routes share the same finishing code. Settings and
 * epoch are read as shared snapshots, so a caller keeps a consistent view while another thread
 * swaps in a new one.
 */
#include "hub/cache/response_cache.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crypto/hex.h"
#include "base/log/log.h"
#include "hub/call/audit_text.h"
#include "net/runtime/run_blocking.h"

namespace zelm::pipeline::cache {
namespace {

// Per-thread zstd contexts: made once per thread on first use, reused for
// every body that thread compresses or inflates.
struct ZstdContexts {
  // Creation can yield null, so compress and inflate_entry test their context before use; the zstd
  // free functions accept null.
  ZSTD_CCtx* compress = ZSTD_createCCtx();
  ZSTD_DCtx* decompress = ZSTD_createDCtx();
  ZstdContexts() = default;
  // The struct owns raw pointers, and a copy would free them twice.
  ZstdContexts(const ZstdContexts&) = delete;
  ZstdContexts& operator=(const ZstdContexts&) = delete;
  ~ZstdContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

ZstdContexts& zstd_contexts() {
  // The reference belongs to the calling thread. Its users finish their zstd call without
  // suspending, so a context is never in use by two bodies at once.
  thread_local ZstdContexts contexts;
  return contexts;
}

std::expected<std::string, std::string> compress(std::string_view body) {
  ZstdContexts& z = zstd_contexts();
  if (z.compress == nullptr) return std::unexpected(std::string("zstd context allocation failed"));
  // The bound is the worst-case compressed size, so the one-shot call cannot run out of room even
  // for incompressible input.
  std::string out(ZSTD_compressBound(body.size()), '\0');
  std::size_t n = ZSTD_compressCCtx(z.compress, out.data(), out.size(), body.data(), body.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  // The buffer was sized for the worst case. Since weigh_entry counts size and not capacity,
  // keeping the slack would let an entry hold more memory than its weight shows.
  out.shrink_to_fit();
  return out;
}

// The length marks where each text ends, so "ab" then "c" hashes differently from "a" then "bc".
void update_length_prefixed(crypto::Blake3Hasher& hasher, std::string_view text) {
  std::uint64_t n = text.size();
  std::array<std::uint8_t, 8> le{};
  // Bytes are picked by shifting, which gives the same digest on any host byte order: a length of
  // 258 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(le));
  hasher.update(text);
}

// These names are hashed into the base digest, so changing one changes every key derived from it.
std::string_view validator_name(config::RuleValidator v) {
  switch (v) {
    case config::RuleValidator::Ssn:
      return "ssn";
    case config::RuleValidator::Luhn:
      return "luhn";
    case config::RuleValidator::None:
      break;
  }
  return "none";
}

// Compares as unsigned before converting, since a count above the signed maximum would otherwise
// become negative.
std::int64_t capped(std::uint64_t n) { return n > static_cast<std::uint64_t>(kGaugeCap) ? kGaugeCap : static_cast<std::int64_t>(n); }

// Two absent models are equal, but an absent model does not match a named one: a rule for any
// model is distinct from a rule for one.
bool same_model(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The entry for a compressed body; `raw` is the uncompressed body.
EntryPtr make_entry(const ResponseCache& cache, const CachePlan& plan, std::string_view raw, std::string compressed,
                    std::optional<std::string> content_type, bool streamed) {
  auto entry = std::make_shared<CacheEntry>();
  // Cut from the uncompressed body; the compressed bytes would be unreadable as text.
  entry->text = text_head(raw, cache.text_limit());
  entry->connector = plan.connector;
  entry->model = plan.model;
  entry->scope = plan.scope;
  entry->content_type = std::move(content_type);
  entry->created = cache.clock().monotonic_now();
  entry->ttl_s = plan.ttl_s;
  entry->body = std::move(compressed);
  entry->key = plan.key;
  entry->raw_len = raw.size();
  entry->streamed = streamed ? 1 : 0;
  // Converts to a pointer to const, so nobody can change the entry through it once it is shared.
  return entry;
}

std::chrono::steady_clock::duration ttl_duration(std::uint64_t seconds) {
  // Beyond this the deadline is "never" anyway; keeps the conversion exact.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  // The minimum is taken before the signed cast, because a huge value would turn negative. The
  // limit of 3,153,600,000 seconds is about 3.15e18 nanoseconds, which still fits a signed 64-bit
  // count.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

}  // namespace

std::string key_prefix(const CacheKey& key) {
  return crypto::hex_encode(std::span<const std::uint8_t>(key.data(), 4));
}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  std::uint64_t h = 0;
  // Copying avoids any alignment demand on the key bytes. Host byte order affects only the hash
  // value, not key equality.
  std::memcpy(&h, key.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

// The map must be initialised last, since its listener captures counters_ and metrics_. It copies
// the members' shared pointers because the metrics parameter has already been moved from, and
// those copies keep both objects alive as long as the listener. The epoch starts null and is
// filled by current_epoch_key.
ResponseCache::ResponseCache(const config::CacheCfg& cfg, crypto::Blake3Digest base_digest,
                             std::shared_ptr<metrics::HubMetrics> metrics, std::uint64_t text_limit,
                             CacheEnvironment env)
    : env_(env),
      metrics_(std::move(metrics)),
      counters_(std::make_shared<CacheCounters>()),
      base_digest_(base_digest),
      text_limit_(text_limit),
      settings_(build_reload_tables(cfg)),
      map_(EntryMap::Options{
          .capacity = cfg.max_bytes,
          .weigher = weigh_entry,
          .listener = [counters = counters_, metrics = metrics_](const CacheKey&, const EntryPtr&,
                                                                 RemovalCause cause) {
            on_eviction(*counters, *metrics, cause);
          },
          .clock = env.clock,
          .shards = 16,
      }) {}

std::shared_ptr<ResponseCache> build(const config::CacheCfg& cfg, std::span<const config::RawRule> vault_rules,
                                     std::shared_ptr<metrics::HubMetrics> metrics, std::uint64_t text_limit,
                                     CacheEnvironment env) {
  // The vault rules are only read during this call; the cache keeps their digest, not the span.
  return std::make_shared<ResponseCache>(cfg, base_digest_of(vault_rules), std::move(metrics), text_limit, env);
}

void log_initialised(const ResponseCache& cache) {
  // Holding one snapshot makes all three logged values come from the same settings, even if a
  // reload swaps them meanwhile.
  auto settings = cache.settings();
  log::info(kLogTarget, kInitialised,
            {{"enabled", settings->enabled}, {"rules", settings->rules.size()}, {"max_bytes", settings->max_bytes}});
}

std::vector<InjectionEnv> injection_env(const config::CacheCfg& cfg) {
  std::vector<InjectionEnv> out;
  for (const config::CacheInjectionCfg& entry : cfg.provider_injection) {
    InjectionEnv env{entry.connector, {}};
    std::string points;
    for (std::size_t i = 0; i < entry.points.size(); ++i) {
      if (i > 0) points.push_back(',');
      points += entry.points[i];
    }
    // Added even when there are no points, with an empty text, whereas the TTL entry appears only
    // when configured.
    env.entries.emplace_back(std::string(kEnvInjectionPoints), std::move(points));
    if (entry.ttl) env.entries.emplace_back(std::string(kEnvInjectionTtl), *entry.ttl);
    out.push_back(std::move(env));
  }
  return out;
}

crypto::Blake3Digest base_digest_of(std::span<const config::RawRule> vault_rules) {
  crypto::Blake3Hasher hasher;
  for (const config::RawRule& rule : vault_rules) {
    update_length_prefixed(hasher, rule.id);
    update_length_prefixed(hasher, rule.pattern);
    // The name can go without a length because none of the three is a prefix of another. Rule
    // order counts too: swapping two different rules gives another digest.
    hasher.update(validator_name(rule.validator));
  }
  return hasher.finalize();
}

CacheSettings build_reload_tables(const config::CacheCfg& cfg, const std::vector<CacheRule>* previous) {
  CacheSettings s;
  s.rules.reserve(cfg.models.size());
  for (const config::CacheModelCfg& m : cfg.models) {
    CacheRule rule{m.connector, m.model, m.ttl_s, m.share, m.mode, nullptr};
    if (previous != nullptr) {
      // Matches on connector and model only, so a rule whose TTL, share or mode changed still
      // finds its old counters.
      auto old = std::find_if(previous->begin(), previous->end(), [&](const CacheRule& r) {
        return r.connector == m.connector && same_model(r.model, m.model);
      });
      // Shares the counter object instead of copying its numbers, so a plan made before the reload
      // still counts into the rule that is now live.
      if (old != previous->end()) rule.counters = old->counters;
    }
    if (!rule.counters) rule.counters = std::make_shared<CacheRuleCounters>();
    s.rules.push_back(std::move(rule));
  }
  // Indices remain valid when the settings are copied or moved. Filling in rising order keeps each
  // connector's list in configuration order, which pick_rule depends on.
  for (std::size_t i = 0; i < s.rules.size(); ++i) s.rules_by_connector[s.rules[i].connector].push_back(i);
  for (const config::CacheInjectionCfg& entry : cfg.provider_injection) s.injection_connectors.push_back(entry.connector);
  s.max_entry_bytes = cfg.max_entry_bytes;
  s.default_ttl_s = cfg.default_ttl_s;
  s.max_ttl_s = cfg.max_ttl_s;
  s.max_bytes = cfg.max_bytes;
  s.enabled = cfg.enabled;
  return s;
}

const CacheRule* pick_rule(const CacheSettings& settings, std::string_view connector, std::string_view model) {
  auto it = settings.rules_by_connector.find(std::string(connector));
  if (it == settings.rules_by_connector.end()) return nullptr;
  const CacheRule* any_model = nullptr;
  for (std::size_t index : it->second) {
    const CacheRule& rule = settings.rules[index];
    if (rule.model && *rule.model == model) return &rule;
    // Only remembered, not returned, because an exact match may follow. With rules (any model),
    // "m1" in that order, a request for "m1" gets the second and a request for "m2" gets the
    // first.
    if (!rule.model && any_model == nullptr) any_model = &rule;
  }
  return any_model;
}

std::uint64_t plan_ttl_s(const CacheSettings& settings, const CacheRule& rule,
                         std::optional<std::uint64_t> directive_ttl_s) {
  // With no rule TTL, a default of 600 and a maximum of 300, a directive of 60 gives 60, one of
  // 900 gives 300, and one of 0 ends as 1.
  std::uint64_t ttl = rule.ttl_s.value_or(settings.default_ttl_s);
  ttl = std::min(ttl, settings.max_ttl_s);
  if (directive_ttl_s) ttl = std::min(ttl, *directive_ttl_s);
  return ttl == 0 ? 1 : ttl;
}

CacheKey current_epoch_key(ResponseCache& cache, const crypto::Blake3Digest& policy_digest) {
  std::shared_ptr<const CacheEpoch> current = cache.epoch();
  // The usual path: while the policy stays the same, nothing is hashed or swapped.
  if (current && current->policy_digest == policy_digest) return current->key;
  crypto::Blake3Hasher hasher;
  hasher.update(std::span<const std::uint8_t>(cache.base_digest()));
  hasher.update(std::span<const std::uint8_t>(policy_digest));
  auto next = std::make_shared<CacheEpoch>(CacheEpoch{policy_digest, hasher.finalize()});
  // Copied before the swap, because next is moved from on the following line.
  CacheKey key = next->key;
  std::shared_ptr<const CacheEpoch> replaced = cache.swap_epoch(std::move(next));
  // Null means this was the first epoch, so there were no earlier entries to orphan and no
  // rotation to log.
  if (replaced) {
    log::info(kLogTarget, kEpochRotated,
              {{"old_epoch", key_prefix(replaced->key)}, {"new_epoch", key_prefix(key)}, {"trigger", "policy_reload"}});
  }
  return key;
}

CacheKey key_for(const CacheKey& epoch_key, std::string_view scope, std::string_view connector, std::string_view model,
                 const std::optional<KeyTriple>& triple, std::string_view body) {
  crypto::Blake3Hasher hasher;
  // The epoch key has a fixed size and needs no length. Because it is part of every key, a new
  // epoch makes earlier entries unreachable without touching the map; they leave it by expiry or
  // eviction.
  hasher.update(std::span<const std::uint8_t>(epoch_key));
  update_length_prefixed(hasher, scope);
  update_length_prefixed(hasher, connector);
  update_length_prefixed(hasher, model);
  if (triple) {
    update_length_prefixed(hasher, triple->method);
    update_length_prefixed(hasher, triple->path);
    update_length_prefixed(hasher, triple->query);
  }
  // Hashed byte for byte, so two bodies that differ only in white space get different keys.
  hasher.update(body);
  return hasher.finalize();
}

std::uint32_t weigh_entry(const CacheKey&, const EntryPtr& entry) {
  // Summed in 64 bits so that it cannot wrap before the clamp. A 1000-byte frame with 100 bytes of
  // text and names of 6, 5 and 3 bytes weighs 1274.
  std::uint64_t w = static_cast<std::uint64_t>(entry->body.size()) + entry->text.size() + entry->connector.size() +
                    entry->model.size() + entry->scope.size() + kEntryOverhead;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
}

void on_eviction(CacheCounters& counters, metrics::HubMetrics& metrics, RemovalCause cause) {
  // Relaxed increments suffice because each counter stands alone and orders no other data.
  switch (cause) {
    case RemovalCause::Expired:
      counters.evicted_ttl.fetch_add(1, std::memory_order_relaxed);
      metrics.cache_evictions.get({metrics::EvictionReason::Ttl}).inc();
      return;
    case RemovalCause::Size:
      counters.evicted_capacity.fetch_add(1, std::memory_order_relaxed);
      metrics.cache_evictions.get({metrics::EvictionReason::Capacity}).inc();
      return;
    case RemovalCause::Explicit:
      counters.evicted_manual.fetch_add(1, std::memory_order_relaxed);
      metrics.cache_evictions.get({metrics::EvictionReason::Manual}).inc();
      return;
    // The key still has an entry after a replacement, so this is not counted as an eviction.
    case RemovalCause::Replaced:
      return;
  }
}

void observe_op(metrics::HubMetrics& metrics, metrics::CacheOp op, time::MonotonicTime start,
                const time::Clock& clock) {
  // Converts to fractional seconds, so 1500 microseconds are observed as 0.0015.
  std::chrono::duration<double> elapsed = clock.monotonic_now() - start;
  metrics.cache_op_duration_seconds.get({op}).observe(elapsed.count());
}

void record_provider_tokens(ResponseCache& cache, std::string_view connector, std::uint64_t read_tokens,
                            std::uint64_t write_tokens) {
  if (read_tokens > 0) {
    cache.counters().provider_read_tokens.fetch_add(read_tokens, std::memory_order_relaxed);
    cache.metrics().provider_cache_tokens.get({connector, metrics::ProviderCacheKind::Read}).add(read_tokens);
  }
  if (write_tokens > 0) {
    cache.counters().provider_write_tokens.fetch_add(write_tokens, std::memory_order_relaxed);
    cache.metrics().provider_cache_tokens.get({connector, metrics::ProviderCacheKind::Write}).add(write_tokens);
  }
}

void publish_gauges(ResponseCache& cache) {
  // The two figures are read separately, so under concurrent stores they may describe slightly
  // different moments.
  cache.metrics().cache_entries.set(capped(cache.map().entry_count()));
  cache.metrics().cache_bytes.set(capped(cache.map().weighted_size()));
}

namespace {

bool within_entry_cap(const CachePlan& plan, std::string_view body) {
  // The cap applies to the uncompressed size and includes the limit: with a cap of 1000, a body of
  // 1000 bytes passes and one of 1001 does not, however well it would compress.
  if (body.size() <= plan.max_entry_bytes) return true;
  log::debug(kLogTarget, kSkippedOverCap,
             {{"key", key_prefix(plan.key)}, {"len", body.size()}, {"cap", plan.max_entry_bytes}});
  return false;
}

// Steps 4 to 9 of a store: the entry, its insert, the timing and counts.
bool finish_store(ResponseCache& cache, const CachePlan& plan, std::string_view body,
                  std::expected<std::string, std::string> compressed, std::optional<std::string> content_type,
                  bool streamed, time::MonotonicTime start) {
  if (!compressed) {
    log::warn(kLogTarget, kSkippedCompress, {{"error", compressed.error()}});
    return false;
  }
  EntryPtr entry = make_entry(cache, plan, body, std::move(*compressed), std::move(content_type), streamed);
  cache.map().insert(plan.key, std::move(entry), ttl_duration(plan.ttl_s));
  // The start time was taken by the caller before compression, so the observation covers
  // compression and any wait for the pool. Skipped stores are not observed.
  observe_op(cache.metrics(), metrics::CacheOp::Store, start, cache.clock());
  cache.counters().stores.fetch_add(1, std::memory_order_relaxed);
  // A plan may carry no rule counters, as its default is null.
  if (plan.counters) plan.counters->stores.fetch_add(1, std::memory_order_relaxed);
  // Must follow the insert for the gauges to include the new entry.
  publish_gauges(cache);
  return true;
}

}  // namespace

bool store_in_place(ResponseCache& cache, const CachePlan& plan, std::string_view body,
                    std::optional<std::string> content_type, bool streamed) {
  if (!within_entry_cap(plan, body)) return false;
  time::MonotonicTime start = cache.clock().monotonic_now();
  // The compression runs while the arguments are evaluated, after the start time was read, so it
  // is part of the measured time.
  return finish_store(cache, plan, body, compress(body), std::move(content_type), streamed, start);
}

// The cache and the plan are held by reference across the suspension, so like the body they must
// outlive the awaitable.
boost::asio::awaitable<bool> store(ResponseCache& cache, const CachePlan& plan, std::string_view body,
                                   std::optional<std::string> content_type, bool streamed) {
  if (!within_entry_cap(plan, body)) co_return false;
  time::MonotonicTime start = cache.clock().monotonic_now();
  std::expected<std::string, std::string> compressed;
  // The comparison is strict: a body of exactly 262144 bytes is still compressed in place.
  if (body.size() > kCompressOnPoolAbove && cache.pool() != nullptr) {
    // The pool thread gets its own copy: the caller's buffer may be reused
    // once this coroutine is destroyed (cancellation), the job may not be.
    auto job = [copy = std::string(body)] { return compress(copy); };
    try {
      compressed = co_await runtime::run_blocking(*cache.pool(), std::move(job));
    } catch (const std::exception& e) {
      // A job that throws is treated like a failed compression, so finish_store logs it and the
      // caller sees false instead of an exception.
      compressed = std::unexpected(std::string(e.what()));
    }
  } else {
    compressed = compress(body);
  }
  co_return finish_store(cache, plan, body, std::move(compressed), std::move(content_type), streamed, start);
}

boost::asio::awaitable<void> store_streamed(std::shared_ptr<ResponseCache> cache, CachePlan plan,
                                            std::vector<SharedBytes> chunks, std::uint64_t total) {
  std::string joined;
  // The total only sizes the buffer; a wrong figure would cost a reallocation or spare room, not
  // change the joined bytes.
  joined.reserve(static_cast<std::size_t>(total));
  for (const SharedBytes& chunk : chunks) joined += *chunk;
  // Drops the chunk references before the await, so this task does not hold the answer twice while
  // it is compressed.
  chunks.clear();
  // The joined text lives in this coroutine's frame, which keeps it valid until store completes. A
  // false result needs no handling, as store has already logged the reason.
  bool stored = co_await store(*cache, plan, joined, std::nullopt, true);
  if (stored) log::debug(kLogTarget, kStoredStreamed, {{"key", key_prefix(plan.key)}, {"bytes", joined.size()}});
}

std::expected<std::string, std::string> inflate_entry(const CacheEntry& entry) {
  ZstdContexts& z = zstd_contexts();
  if (z.decompress == nullptr) return std::unexpected(std::string("zstd context allocation failed"));
  std::string out(static_cast<std::size_t>(entry.raw_len), '\0');
  std::size_t n = ZSTD_decompressDCtx(z.decompress, out.data(), out.size(), entry.body.data(), entry.body.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  // zstd accepts a frame that fills less than the buffer. With a raw_len of 10 and 8 bytes
  // produced, the text would otherwise end in two zero bytes.
  if (n != out.size()) return std::unexpected(std::string("inflated length differs from the stored length"));
  return out;
}

// Taking the entry by shared pointer keeps it alive across the suspension, even if the map evicts
// it meanwhile.
boost::asio::awaitable<std::expected<std::string, std::string>> inflate(ResponseCache& cache, EntryPtr entry) {
  time::MonotonicTime start = cache.clock().monotonic_now();
  std::expected<std::string, std::string> out;
  // Decided on the uncompressed length, since a small frame can inflate to a large body.
  if (entry->raw_len > kInflateOnPoolAbove && cache.pool() != nullptr) {
    // The job holds its own reference, so the pool thread does not depend on this coroutine's
    // frame.
    auto job = [entry] { return inflate_entry(*entry); };
    try {
      out = co_await runtime::run_blocking(*cache.pool(), std::move(job));
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    }
  } else {
    out = inflate_entry(*entry);
  }
  // Failed attempts are timed as well.
  observe_op(cache.metrics(), metrics::CacheOp::Inflate, start, cache.clock());
  if (!out) {
    log::warn(kLogTarget, kInflateFailed, {{"key", key_prefix(entry->key)}, {"error", out.error()}});
    // Left in place, a corrupt entry would be found and fail again on each lookup until it expired
    // or was evicted.
    cache.map().invalidate(entry->key);
  }
  co_return out;
}

}  // namespace zelm::pipeline::cache
