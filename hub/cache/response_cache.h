// hub/cache/response_cache.h: the in-memory cache of whole model
// answers.
//
// One `ResponseCache` per hub, built at start-up from the [cache] section
// and kept in the shared state; nothing of it is persisted. An answer is
// stored under a `CacheKey`, the BLAKE3 digest of the epoch key, the sharing
// scope, connector, model, the passthrough request line when there is one,
// and the exact request body. The epoch key is derived from this hub's vault
// rules (the base digest, fixed at build) and the active policy digest, so a
// new policy orphans every earlier entry. Entries are immutable, shared by
// every reader (a hit copies nothing), zstd-compressed (level 3), weighed by
// their compressed size plus their texts plus 160, and live for their own
// time to live; the total weight is bounded by `max_bytes`.
//
// Who calls what: the pipeline's cache stage picks the rule (pick_rule),
// keeps the epoch (current_epoch_key), makes the key (key_for), reads
// (cache.map().get) and inflates (inflate) a hit, and builds the
// `CachePlan`; after a whole answer the pipeline awaits store(); after a
// stream that ended cleanly the stream tee starts store_streamed(). The
// administration (purge, stats, reload) is in cache_admin.h, the request
// and status headers in cache_headers.h.
//
// Large work leaves the io threads when the cache has a blocking pool:
// compression of bodies above 256 KiB (store), inflation of entries above
// 1 MiB (inflate); a key over more than 4 MiB is for the caller to hash on
// the pool (kKeyOnPoolAbove). zstd contexts are kept per thread and reused.
//
// Threads: every function may be called from any thread at once. Settings
// and the epoch are immutable snapshots behind atomically swapped pointers;
// counters are independent atomics. The awaitable functions run on the
// caller's executor and resume there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/crypto/blake3.h"
#include "base/metrics/hub_metrics.h"
#include "base/time/clock.h"
#include "hub/cache/weighted_cache.h"
#include "hub/config/config.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/swappable.h"

namespace zelm::pipeline::cache {

// ---- thresholds and texts --------------------------------------------------

inline constexpr int kZstdLevel = 3;
inline constexpr std::uint64_t kCompressOnPoolAbove = 262144;  // 256 KiB
inline constexpr std::uint64_t kInflateOnPoolAbove = 1048576;  // 1 MiB
inline constexpr std::uint64_t kKeyOnPoolAbove = 4194304;      // 4 MiB
inline constexpr std::uint32_t kEntryOverhead = 160;
inline constexpr std::int64_t kGaugeCap = 9223372036854775807;

inline constexpr std::string_view kLogTarget = "zelm_hub::pipeline::cache";
inline constexpr std::string_view kInitialised = "response cache initialised";
inline constexpr std::string_view kSkippedOverCap = "cache store skipped: over per-entry cap";
inline constexpr std::string_view kSkippedCompress = "cache store skipped: zstd compress failed";
inline constexpr std::string_view kStoredStreamed = "cache stored streamed response on clean completion";
inline constexpr std::string_view kEpochRotated = "cache epoch rotated — prior entries orphaned (INV-PCACHE-011)";
inline constexpr std::string_view kInflateFailed = "cache entry failed to inflate — invalidating";
inline constexpr std::string_view kEnvInjectionPoints = "ZELM_CACHE_INJECTION_POINTS";
inline constexpr std::string_view kEnvInjectionTtl = "ZELM_CACHE_INJECTION_TTL";

// ---- values ----------------------------------------------------------------

// The 32 raw bytes of a BLAKE3 output.
using CacheKey = crypto::Blake3Digest;

// The log form of a key: its first 4 bytes as 8 lowercase hex digits.
[[nodiscard]] std::string key_prefix(const CacheKey& key);

// A chunk of a relayed stream: a shared, immutable buffer, kept for the
// cache without copying.
using SharedBytes = std::shared_ptr<const std::string>;

struct CacheKeyHash {
  // Keys are uniformly distributed digests: their first 8 bytes hash well.
  std::size_t operator()(const CacheKey& key) const;
};

// Immutable once stored; shared between the map and every reader.
struct CacheEntry {
  std::string text;                         // head of the answer as text (text_limit bytes)
  std::string connector;
  std::string model;                        // empty when the request named none
  std::string scope;                        // "org" or the principal's label
  std::optional<std::string> content_type;  // absent for streamed answers
  time::MonotonicTime created;
  std::uint64_t ttl_s = 0;                  // time to live in whole seconds
  std::string body;                         // one zstd frame
  CacheKey key{};
  std::uint64_t raw_len = 0;                // uncompressed length; exact inflate capacity
  std::uint8_t streamed = 0;                // 1: the raw bytes of a streamed answer
};

using EntryPtr = std::shared_ptr<const CacheEntry>;

struct CacheRuleCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> stores{0};
};

// One [[cache.models]] entry, with counters that survive a reload which
// keeps its connector and model.
struct CacheRule {
  std::string connector;
  std::optional<std::string> model;  // absent: any model
  std::optional<std::uint64_t> ttl_s;
  config::CacheShare share = config::CacheShare::Principal;
  config::CacheMode mode = config::CacheMode::Off;
  std::shared_ptr<CacheRuleCounters> counters;  // never null
};

// The live settings; replaced whole by a reload.
struct CacheSettings {
  std::vector<CacheRule> rules;                                        // configuration order
  std::vector<std::string> injection_connectors;                       // provider_injection order
  std::unordered_map<std::string, std::vector<std::size_t>> rules_by_connector;  // rule indices, in order
  std::uint64_t max_entry_bytes = 0;
  std::uint64_t default_ttl_s = 0;
  std::uint64_t max_ttl_s = 0;
  std::uint64_t max_bytes = 0;
  bool enabled = false;
};

// Counters of the whole cache; shared with the eviction listener, kept
// across reloads.
struct CacheCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> stores{0};
  std::atomic<std::uint64_t> bypasses{0};
  std::atomic<std::uint64_t> evicted_ttl{0};
  std::atomic<std::uint64_t> evicted_capacity{0};
  std::atomic<std::uint64_t> evicted_manual{0};
  std::atomic<std::uint64_t> provider_read_tokens{0};
  std::atomic<std::uint64_t> provider_write_tokens{0};
};

struct CacheEpoch {
  crypto::Blake3Digest policy_digest{};  // the policy the key was made for
  CacheKey key{};                        // the epoch key
};

// What the cache stage hands to the store for one call.
struct CachePlan {
  std::string connector;  // the rule-lookup name
  std::string model;
  std::string scope;
  std::uint64_t ttl_s = 1;  // at least 1
  std::shared_ptr<CacheRuleCounters> counters;  // the matched rule's
  CacheKey key{};
  std::uint64_t max_entry_bytes = 0;
  bool lookup = false;   // the stage looks the key up
  bool refresh = false;  // the caller asked for a refresh
};

using EntryMap = WeightedCache<CacheKey, EntryPtr, CacheKeyHash>;

// What the cache uses from its surroundings. Without a pool every
// compression and inflation runs in place (tests, tools).
struct CacheEnvironment {
  const time::Clock* clock = &time::system_clock();
  runtime::BlockingPool* pool = nullptr;  // must outlive the cache
};

class ResponseCache {
 public:
  // Use build().
  ResponseCache(const config::CacheCfg& cfg, crypto::Blake3Digest base_digest,
                std::shared_ptr<metrics::HubMetrics> metrics, std::uint64_t text_limit, CacheEnvironment env);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  [[nodiscard]] EntryMap& map() { return map_; }
  [[nodiscard]] const EntryMap& map() const { return map_; }
  [[nodiscard]] CacheCounters& counters() { return *counters_; }
  [[nodiscard]] const CacheCounters& counters() const { return *counters_; }
  [[nodiscard]] metrics::HubMetrics& metrics() const { return *metrics_; }
  [[nodiscard]] const crypto::Blake3Digest& base_digest() const { return base_digest_; }
  [[nodiscard]] std::uint64_t text_limit() const { return text_limit_; }
  [[nodiscard]] const time::Clock& clock() const { return *env_.clock; }
  [[nodiscard]] runtime::BlockingPool* pool() const { return env_.pool; }

  [[nodiscard]] std::shared_ptr<const CacheSettings> settings() const { return settings_.load(); }
  void set_settings(std::shared_ptr<const CacheSettings> next) { settings_.store(std::move(next)); }

  // The current epoch, or null before the first cacheable request.
  [[nodiscard]] std::shared_ptr<const CacheEpoch> epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Installs `next` and answers the record it replaced (or null).
  std::shared_ptr<const CacheEpoch> swap_epoch(std::shared_ptr<const CacheEpoch> next) {
    return epoch_.exchange(std::move(next), std::memory_order_acq_rel);
  }

 private:
  CacheEnvironment env_;
  std::shared_ptr<metrics::HubMetrics> metrics_;
  std::shared_ptr<CacheCounters> counters_;
  crypto::Blake3Digest base_digest_;
  std::uint64_t text_limit_;
  runtime::Swappable<CacheSettings> settings_;
  std::atomic<std::shared_ptr<const CacheEpoch>> epoch_;
  EntryMap map_;
};

// ---- building --------------------------------------------------------------

// The cache for `cfg`, its capacity `cfg.max_bytes`, its base digest made
// from `vault_rules`, entry texts cut to `text_limit` bytes (the audit
// setting max_body_log_bytes). Cannot fail: a disabled or empty section
// gives a working cache that a reload may enable.
[[nodiscard]] std::shared_ptr<ResponseCache> build(const config::CacheCfg& cfg,
                                                   std::span<const config::RawRule> vault_rules,
                                                   std::shared_ptr<metrics::HubMetrics> metrics,
                                                   std::uint64_t text_limit, CacheEnvironment env = {});

// The start-up line: INFO "response cache initialised" with `enabled`,
// `rules` (the number of cache rules) and `max_bytes`.
void log_initialised(const ResponseCache& cache);

// The environment entries start-up gives each connector named in
// provider_injection: ZELM_CACHE_INJECTION_POINTS (the points joined by
// ",") and, when the entry has one, ZELM_CACHE_INJECTION_TTL.
struct InjectionEnv {
  std::string connector;
  std::vector<std::pair<std::string, std::string>> entries;
};
[[nodiscard]] std::vector<InjectionEnv> injection_env(const config::CacheCfg& cfg);

// BLAKE3 over the vault rules in order: per rule its id and its pattern,
// each as a u64 little-endian length and the bytes, then the validator's
// name ("none", "ssn", "luhn") without a length. No rules: the hash of the
// empty input.
[[nodiscard]] crypto::Blake3Digest base_digest_of(std::span<const config::RawRule> vault_rules);

// Settings from `cfg`. A new rule takes the counters of the first rule in
// `previous` with the same connector and model (both absent, or equal);
// other rules start at zero.
[[nodiscard]] CacheSettings build_reload_tables(const config::CacheCfg& cfg,
                                                const std::vector<CacheRule>* previous = nullptr);

// ---- the cache stage's helpers ---------------------------------------------

// The rule for a request: among the connector's rules in order, the first
// whose model equals `model`, else the first without a model, else null.
// The pointer lives as long as `settings`.
[[nodiscard]] const CacheRule* pick_rule(const CacheSettings& settings, std::string_view connector,
                                         std::string_view model);

// The plan's time to live: the rule's ttl_s, else default_ttl_s; at most
// max_ttl_s; at most the caller's directive when given; 0 becomes 1.
[[nodiscard]] std::uint64_t plan_ttl_s(const CacheSettings& settings, const CacheRule& rule,
                                       std::optional<std::uint64_t> directive_ttl_s);

// The epoch key for the active policy digest: the current record's key when
// it was made for that digest; otherwise BLAKE3(base digest ‖ policy digest)
// is swapped in (a plain swap: racing callers install the same key), and a
// replaced record is logged at INFO as a rotation with old_epoch, new_epoch
// and trigger "policy_reload".
[[nodiscard]] CacheKey current_epoch_key(ResponseCache& cache, const crypto::Blake3Digest& policy_digest);

// The request line of a passthrough request, part of its key.
struct KeyTriple {
  std::string_view method;
  std::string_view path;
  std::string_view query;
};

// BLAKE3 over the epoch key, then scope, connector and model (each as a
// u64 little-endian length and its bytes), then the triple's three texts
// the same way when present, then the body without a length. Pure.
[[nodiscard]] CacheKey key_for(const CacheKey& epoch_key, std::string_view scope, std::string_view connector,
                               std::string_view model, const std::optional<KeyTriple>& triple,
                               std::string_view body);

// ---- storing and reading ---------------------------------------------------

// The weight of an entry: compressed body + text + connector + model +
// scope + 160, saturating at 2^32 - 1.
[[nodiscard]] std::uint32_t weigh_entry(const CacheKey& key, const EntryPtr& entry);

// The eviction listener: counts Expired, Size and Explicit removals (Ttl,
// Capacity, Manual); a replacement counts nothing.
void on_eviction(CacheCounters& counters, metrics::HubMetrics& metrics, RemovalCause cause);

// Observes the seconds since `start` (read from `clock`) under `op`.
void observe_op(metrics::HubMetrics& metrics, metrics::CacheOp op, time::MonotonicTime start,
                const time::Clock& clock);

// Adds provider prompt-cache token counts (each only when above 0) to the
// counters and to provider_cache_tokens {connector, Read|Write}.
void record_provider_tokens(ResponseCache& cache, std::string_view connector, std::uint64_t read_tokens,
                            std::uint64_t write_tokens);

// Sets cache_entries and cache_bytes from the map (each capped at 2^63-1).
void publish_gauges(ResponseCache& cache);

// Stores `body` under the plan's key. False, logged, and nothing changed,
// when the body is longer than the plan's max_entry_bytes (DEBUG) or does
// not compress (WARN). Bodies above 256 KiB are copied and compressed on the
// blocking pool. On success counts `stores` (cache and rule), times op
// Store and publishes the gauges. REQUIRES: `body` stays valid until the
// awaitable completes.
[[nodiscard]] boost::asio::awaitable<bool> store(ResponseCache& cache, const CachePlan& plan,
                                                 std::string_view body, std::optional<std::string> content_type,
                                                 bool streamed);

// store() with the compression always in place, for callers already off
// the io threads (and benchmarks).
bool store_in_place(ResponseCache& cache, const CachePlan& plan, std::string_view body,
                    std::optional<std::string> content_type, bool streamed);

// The store of a streamed answer that ended cleanly: joins `chunks` (in
// order; `total` their summed size) and stores them with no content type and
// streamed = 1, logging DEBUG "cache stored streamed response on clean
// completion" with key and bytes when stored. A task body: it owns its
// arguments.
[[nodiscard]] boost::asio::awaitable<void> store_streamed(std::shared_ptr<ResponseCache> cache, CachePlan plan,
                                                          std::vector<SharedBytes> chunks, std::uint64_t total);

// The uncompressed body of `entry`, given exactly raw_len bytes of room (a
// frame that inflates to more, or is corrupt, is an error with zstd's
// text). Pure; runs in place.
[[nodiscard]] std::expected<std::string, std::string> inflate_entry(const CacheEntry& entry);

// inflate_entry() timed as op Inflate, on the blocking pool for entries
// above 1 MiB. On failure it logs WARN "cache entry failed to inflate —
// invalidating" (key, error) and invalidates the key, and answers the error:
// the caller goes on as for a miss.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> inflate(ResponseCache& cache,
                                                                                     EntryPtr entry);

}  // namespace zelm::pipeline::cache
