/*
 * Purges, measures and reconfigures a live response cache, and renders the results as JSON. Purge
 * and stats both run the map's pending maintenance before they publish gauges, so the figures take
 * in removals just made. A reload goes from parsed JSON through parse_cache_cfg_json to
 * reload_config, which builds a new settings object from the live one and swaps it in whole. Rule
 * counters sit behind pointers, which lets them carry over from one settings object to the next.
 */
#include "hub/cache/cache_admin.h"

#include "base/json/decode.h"
#include "base/log/log.h"

namespace zelm::pipeline::cache {
namespace {

// enabled, max_bytes, max_entry_bytes, default_ttl_s, max_ttl_s, models,
// provider_injection.
constexpr std::size_t kCacheDocumentKeys = 7;

// Tests whether the filter is present, not whether its text is empty, so nullopt and "" behave
// differently.
bool matches(const std::optional<std::string>& filter, const std::string& field) {
  return !filter || *filter == field;
}

// Relaxed order suits figures that are only reported: each load is atomic, but nothing orders one
// counter against another.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

std::uint64_t purge(ResponseCache& cache, const std::optional<std::string>& connector,
                    const std::optional<std::string>& model, const std::optional<std::string>& principal) {
  // Keys first, removals after: the walk holds shard locks, a removal takes
  // them again.
  std::vector<CacheKey> keys;
  cache.map().for_each([&](const CacheKey& key, const EntryPtr& entry) {
    if (matches(connector, entry->connector) && matches(model, entry->model) && matches(principal, entry->scope)) {
      keys.push_back(key);
    }
  });
  for (const CacheKey& key : keys) cache.map().invalidate(key);
  // Maintenance must precede the gauges, or they could still count the entries just invalidated.
  cache.map().run_pending_tasks();
  publish_gauges(cache);
  // Counts the keys collected by the walk, even if one of them left the map by other means before
  // its removal.
  return keys.size();
}

CacheStats stats(ResponseCache& cache) {
  cache.map().run_pending_tasks();
  publish_gauges(cache);
  CacheStats s;
  s.entries = cache.map().entry_count();
  s.bytes = cache.map().weighted_size();
  // Holding the shared pointer keeps this snapshot and its rules alive for the loop below, even
  // when a reload replaces the settings meanwhile.
  std::shared_ptr<const CacheSettings> settings = cache.settings();
  std::shared_ptr<const CacheEpoch> epoch = cache.epoch();
  const CacheCounters& c = cache.counters();
  s.enabled = settings->enabled;
  s.hits = load(c.hits);
  s.misses = load(c.misses);
  s.stores = load(c.stores);
  s.bypasses = load(c.bypasses);
  s.evicted_ttl = load(c.evicted_ttl);
  s.evicted_capacity = load(c.evicted_capacity);
  s.evicted_manual = load(c.evicted_manual);
  std::uint64_t looked = s.hits + s.misses;
  // 3 hits and 1 miss give 3 / 4 = 0.75; the zero test avoids dividing by zero on an unused cache.
  s.hit_ratio = looked == 0 ? 0.0 : static_cast<double>(s.hits) / static_cast<double>(looked);
  s.epoch = epoch ? key_prefix(epoch->key) : std::string(kEpochUnset);
  s.provider_tokens_saved = load(c.provider_read_tokens);
  for (const CacheRule& rule : settings->rules) {
    s.rules.push_back({rule.connector, rule.model, std::string(config::to_string(rule.mode)),
                       load(rule.counters->hits), load(rule.counters->misses), load(rule.counters->stores)});
  }
  return s;
}

// Keys come out in the order they are appended, and a test compares the complete text, so moving a
// line here changes the output.
std::string serialize_stats(const CacheStats& s) {
  json::Object out;
  out.emplace_back("enabled", s.enabled);
  out.emplace_back("entries", s.entries);
  out.emplace_back("bytes", s.bytes);
  out.emplace_back("hits", s.hits);
  out.emplace_back("misses", s.misses);
  out.emplace_back("stores", s.stores);
  out.emplace_back("bypasses", s.bypasses);
  json::Object evictions;
  evictions.emplace_back("ttl", s.evicted_ttl);
  evictions.emplace_back("capacity", s.evicted_capacity);
  evictions.emplace_back("manual", s.evicted_manual);
  out.emplace_back("evictions_by_reason", std::move(evictions));
  out.emplace_back("hit_ratio", s.hit_ratio);
  out.emplace_back("epoch", s.epoch);
  out.emplace_back("provider_tokens_saved", s.provider_tokens_saved);
  json::Array rules;
  for (const CacheRuleStats& r : s.rules) {
    json::Object row;
    row.emplace_back("connector", r.connector);
    // The key stays in the row with a JSON null when the rule names no model, so rows share one
    // shape.
    row.emplace_back("model", r.model ? json::Value(*r.model) : json::Value());
    row.emplace_back("mode", r.mode);
    row.emplace_back("hits", r.hits);
    row.emplace_back("misses", r.misses);
    row.emplace_back("stores", r.stores);
    rules.push_back(std::move(row));
  }
  out.emplace_back("rules", std::move(rules));
  return json::to_string(json::Value(std::move(out)));
}

std::expected<config::CacheCfg, config::DocumentError> parse_cache_cfg_json(const json::Value& value) {
  // The section reader drops values past the last key of the array form;
  // a reload document must not lose a value silently.
  if (const json::Array* items = value.if_array(); items && items->size() > kCacheDocumentKeys) {
    return std::unexpected(config::DocumentError{
        config::DocumentErrorCode::Parse,
        json::invalid_length_text(items->size(), "struct CacheCfg with 7 elements")});
  }
  return config::read_cache_document(value);
}

CacheReloadSummary reload_config(ResponseCache& cache, const config::CacheCfg& cfg) {
  std::shared_ptr<const CacheSettings> live = cache.settings();
  if (cfg.max_bytes != live->max_bytes) {
    log::warn(kLogTarget, kMaxBytesStartupOnly, {{"configured", cfg.max_bytes}, {"active", live->max_bytes}});
  }
  // The live rules are passed in so that a rule with an unchanged connector and model takes over
  // its existing counters instead of starting at zero.
  auto next = std::make_shared<CacheSettings>(build_reload_tables(cfg, &live->rules));
  // Must happen before the swap, so that the published settings go on naming the capacity the map
  // really has.
  next->max_bytes = live->max_bytes;
  // Filled before set_settings, because the move leaves `next` empty. The second figure counts
  // connectors with provider injection.
  CacheReloadSummary summary{next->rules.size(), next->injection_connectors.size(), next->enabled};
  cache.set_settings(std::move(next));
  log::info(kLogTarget, kConfigReloaded, {{"enabled", summary.enabled}, {"rules", summary.rules}});
  return summary;
}

std::string serialize_injection_view(const CacheReloadSummary& summary) {
  json::Object out;
  out.emplace_back("enabled", summary.enabled);
  out.emplace_back("rules", summary.rules);
  out.emplace_back("injection_rules", summary.injection_rules);
  return json::to_string(json::Value(std::move(out)));
}

}  // namespace zelm::pipeline::cache
