// hub/cache/cache_admin.h: purging, statistics and settings reload
// of the response cache, for the admin API and the MCP admin tools.
//
// The callers own authorisation, audit-first handling and their routes;
// these functions only act on the one ResponseCache. A reload swaps the
// settings snapshot (the switch, rules, provider-injection list, entry size
// limit and TTLs) for requests that start after it; the capacity, the
// stored entries, the epoch and the counters stay. Rules that keep their
// connector and model keep their counters.
//
// Threads: every function may run at any time from any thread, alongside
// requests. Purge and stats walk the map shard by shard and never hold a
// lock across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/cache/response_cache.h"
#include "hub/config/config.h"
#include "hub/config/documents.h"

namespace zelm::pipeline::cache {

inline constexpr std::string_view kMaxBytesStartupOnly =
    "cache reload: max_bytes is startup-only; keeping the active capacity";
inline constexpr std::string_view kConfigReloaded = "cache config reloaded";
inline constexpr std::string_view kEpochUnset = "(unset)";

struct CacheRuleStats {
  std::string connector;
  std::optional<std::string> model;
  std::string mode;  // "off", "opt_in" or "always"
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t stores = 0;
};

struct CacheStats {
  bool enabled = false;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // total weight
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t stores = 0;
  std::uint64_t bypasses = 0;
  std::uint64_t evicted_ttl = 0;
  std::uint64_t evicted_capacity = 0;
  std::uint64_t evicted_manual = 0;
  double hit_ratio = 0.0;           // hits / (hits + misses), 0.0 without either
  std::string epoch;                // key prefix, or "(unset)"
  std::uint64_t provider_tokens_saved = 0;
  std::vector<CacheRuleStats> rules;  // live rule order
};

struct CacheReloadSummary {
  std::size_t rules = 0;
  std::size_t injection_rules = 0;
  bool enabled = false;
};

// Removes every entry whose connector, model and scope equal the given
// filters byte for byte (an absent filter matches all; an empty one only
// empty fields); the principal filter is matched against the scope, so it
// removes that principal's own entries and never those shared with the
// organisation. Each removal counts as a manual eviction. Then runs the
// pending maintenance and publishes the gauges. Answers the number of keys
// the walk matched.
std::uint64_t purge(ResponseCache& cache, const std::optional<std::string>& connector,
                    const std::optional<std::string>& model, const std::optional<std::string>& principal);

// Runs the pending maintenance, publishes the gauges and answers a snapshot
// (counters are read one by one, so a snapshot under load need not add up).
[[nodiscard]] CacheStats stats(ResponseCache& cache);

// {"enabled":…,"entries":…,"bytes":…,"hits":…,"misses":…,"stores":…,
//  "bypasses":…,"evictions_by_reason":{"ttl":…,"capacity":…,"manual":…},
//  "hit_ratio":0.0,"epoch":"…","provider_tokens_saved":…,"rules":[{"connector":…,
//  "model":…|null,"mode":…,"hits":…,"misses":…,"stores":…}]}, compact.
[[nodiscard]] std::string serialize_stats(const CacheStats& stats);

// The reload document from a parsed JSON value (an object of the section's
// keys, or an array of the values in declaration order). Errors: the
// reader's text (unknown or repeated key, wrong type, bad number, a fault
// inside a rule).
[[nodiscard]] std::expected<config::CacheCfg, config::DocumentError> parse_cache_cfg_json(const json::Value& value);

// Installs settings built from `cfg`, keeping the live capacity (a
// different max_bytes only logs WARN "cache reload: max_bytes is
// startup-only; keeping the active capacity" with configured and active),
// then logs INFO "cache config reloaded" (enabled, rules). Never fails.
CacheReloadSummary reload_config(ResponseCache& cache, const config::CacheCfg& cfg);

// {"enabled":…,"rules":…,"injection_rules":…}, compact.
[[nodiscard]] std::string serialize_injection_view(const CacheReloadSummary& summary);

}  // namespace zelm::pipeline::cache
