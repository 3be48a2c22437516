// hub/guards/qos_limiter.h: token buckets and upstream cooldowns.
//
// One `QosLimiter` per process holds the current `QosPolicy` snapshot and the
// runtime state: token buckets keyed by principal, principal+connector,
// upstream host, principal+upstream host and group, and the cooldowns of
// upstreams whose connector calls failed. Nothing is persisted; a restart
// starts with empty tables.
//
// Buckets refill continuously on the monotonic clock of the injected
// `Clock`; a new bucket starts full; a bucket whose configured burst or rate
// changed takes the new values at its next touch, its tokens cut to the new
// burst. A bucket exists only for a key that had a configuration when first
// touched, and is never evicted.
//
// Admission is one atomic step per bucket set: every bucket that applies to
// a call is locked together (shards locked in address order, so no two
// admissions can deadlock), refilled and checked, and a token is taken from
// each only when all of them hold one. A burst therefore never exceeds a
// bucket's capacity, and a call refused by one bucket takes nothing from
// the others.
//
// Tables are sharded by key hash, each shard behind its own short mutex that
// is never held across a suspension point. The policy snapshot is read
// without a lock.
//
// Threads: every member may be called from any thread at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.h"
#include "hub/guards/qos_policy.h"
#include "net/runtime/swappable.h"

namespace zelm::guards {

enum class Admission {
  // Every bucket that applies held a token, and one was taken from each.
  Admitted,
  // A bucket that applies (or an active upstream cooldown) refused the call;
  // nothing was taken.
  Throttled,
};

// The longest wait or cooldown the limiter reports or keeps; larger values
// (a tiny refill rate, a huge cooldown setting) are cut to it.
inline constexpr std::chrono::seconds kMaxQosWait{365LL * 24 * 3600};

struct TokenBucket {
  double refill_per_sec = 0;
  std::uint32_t burst = 0;
  double tokens = 0;  // at `last`; never above burst, never below 0
  time::MonotonicTime last{};
};

struct UpstreamCooldown {
  double seconds = 0;
  time::MonotonicTime since{};
};

namespace internal {

// A hash map from text to V split into shards, each with its own mutex.
template <class V>
class ShardedTable {
 public:
  static constexpr std::size_t kShards = 64;

  struct alignas(64) Shard {
    std::mutex mutex;
    TextMap<V> entries;  // GUARDED_BY(mutex)
  };

  Shard& shard_for(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

  [[nodiscard]] std::size_t size() {
    std::size_t n = 0;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.entries.size();
    }
    return n;
  }

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace internal

class QosLimiter {
 public:
  // `clock` must outlive the limiter (production passes time::system_clock()).
  QosLimiter(QosPolicy initial, const time::Clock& clock);

  QosLimiter(const QosLimiter&) = delete;
  QosLimiter& operator=(const QosLimiter&) = delete;

  // One model call of `principal` (its id and groups, in order) on `scope`
  // (the connector id, or a plug-in's name). The buckets that apply: the
  // principal's own (`principal_rps`, else `default_principal_rps`), the
  // pair bucket (`principal_connector_rps`), and one per group with a
  // `group_rps` entry: first the `principal_groups` group, then the
  // caller's own, each once.
  [[nodiscard]] Admission admit(std::string_view principal, std::span<const std::string> groups,
                                std::string_view scope);

  // After a throttled admit(): how long until the principal's bucket and the
  // pair bucket both hold a whole token again (the larger wait); zero when
  // neither applies or exists (a call refused by a group bucket alone).
  // Callers answer Retry-After with the whole seconds of it, at least 1.
  [[nodiscard]] std::chrono::nanoseconds retry_after(std::string_view principal, std::string_view scope);

  // One outgoing request of a connector component to `upstream_key` (see
  // upstream_key()): throttled while the upstream cools down, or when the
  // `upstream_rps` bucket of its host or the `principal_upstream_rps` bucket
  // is empty.
  [[nodiscard]] Admission admit_upstream(std::string_view principal, std::string_view upstream_key);

  // Starts, or lengthens while active, the cooldown of each key: the base
  // length, times the multiplier for a failure during an active cooldown,
  // capped at the maximum.
  void record_upstream_failure(std::span<const std::string> upstream_keys);

  // Forgets the cooldown of one key (lower-cased first), if any.
  void clear_upstream_cooldown(std::string_view upstream_key);

  // Whether `upstream_key` is cooling down now (for status views and tests).
  [[nodiscard]] bool cooling_down(std::string_view upstream_key);

  // A copy of the policy in force, and its replacement; admissions already
  // running finish with the snapshot they took.
  [[nodiscard]] QosPolicy current_policy() const;
  [[nodiscard]] std::shared_ptr<const QosPolicy> policy_snapshot() const { return policy_.load(); }
  void replace_policy(QosPolicy policy);

  // Buckets held, all tables together (for tests and benchmarks).
  [[nodiscard]] std::size_t bucket_count();

 private:
  using Table = internal::ShardedTable<TokenBucket>;
  struct Slot;

  Admission admit_set(std::span<Slot> slots);
  std::optional<std::chrono::nanoseconds> wait_of(Table& table, std::string_view key, const BucketConfig& cfg);

  const time::Clock& clock_;
  runtime::Swappable<QosPolicy> policy_;
  Table principal_buckets_;
  Table principal_connector_buckets_;
  Table upstream_buckets_;
  Table principal_upstream_buckets_;
  Table group_buckets_;
  internal::ShardedTable<UpstreamCooldown> cooldowns_;
};

// The upstream key of a request address: the host as given, then ":" and
// the port when the address names one (no default port is filled in; a
// bracketed IPv6 literal keeps its brackets).
[[nodiscard]] std::string upstream_key(std::string_view host, std::optional<std::string_view> port);

// The host of an upstream key: up to and including the first "]" when it
// starts with "[" (the whole key without one); otherwise the text before a
// last ":" that only ASCII digits follow; else the whole key.
[[nodiscard]] std::string_view upstream_host(std::string_view key);

// The lower-cased upstream key of an absolute URL ("scheme://[user@]host[:port]/..."),
// or none when it does not parse or has no host.
[[nodiscard]] std::optional<std::string> upstream_of_url(std::string_view url);

// A callback that clears the cooldown of upstream_of_url(url); it keeps the
// limiter alive while it exists.
[[nodiscard]] std::function<void(std::string_view url)> clear_cooldown_for_url(std::shared_ptr<QosLimiter> limiter);

// ASCII lower case.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace zelm::guards
