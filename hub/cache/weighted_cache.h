// hub/cache/weighted_cache.h: a concurrent in-memory map bounded
// by total weight, with a time to live per entry and an eviction listener.
//
// Values are held by the map and handed out as copies of `V` (use a
// std::shared_ptr<const T> so that a read shares the entry instead of
// copying it). Every entry has a weight, given by the weigher at insert, and
// a deadline, set at insert from its own time to live; reading an entry never
// moves its deadline. When the total weight passes the capacity, the least
// recently read or written entries leave first. Each removal is reported to
// the listener with its cause:
//   Expired   its deadline passed (found by a read or by maintenance);
//   Explicit  invalidate() removed it;
//   Replaced  insert() put a new value under its key;
//   Size      it left to bring the total weight back under the capacity.
// An entry heavier than the capacity is stored and leaves at once (Size).
//
// The map is split into shards by key hash, each behind its own mutex, held
// only for one lookup or update and never while the listener runs, so
// concurrent readers and writers of different shards do not meet. Expired
// entries are removed when a read meets them, when an insert finds its
// shard's earliest deadline passed, and by run_pending_tasks(); the
// entry_count() and weighted_size() of entries already past their deadline
// but not yet removed may therefore lag, as the header of a cache report
// says.
//
// Threads: every member may be called from any thread at once. The listener
// runs on the calling thread of the operation that removed the entry, after
// the shard lock is released; it must not block, and may call back into the
// map.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time/clock.h"

namespace zelm::pipeline::cache {

enum class RemovalCause : std::uint8_t {
  Expired,   // the entry's time to live ran out
  Explicit,  // invalidate() removed it
  Replaced,  // a newer value was inserted under the same key
  Size,      // removed to keep the total weight within the capacity
};

template <class K, class V, class Hash = std::hash<K>>
class WeightedCache {
 public:
  using Weigher = std::function<std::uint32_t(const K&, const V&)>;
  using Listener = std::function<void(const K&, const V&, RemovalCause)>;

  struct Options {
    std::uint64_t capacity = 0;  // in weight units
    Weigher weigher;             // REQUIRES: set
    Listener listener;           // may be empty
    const time::Clock* clock = &time::system_clock();
    std::size_t shards = 16;     // at least 1
  };

  explicit WeightedCache(Options options)
      : capacity_(options.capacity),
        weigher_(std::move(options.weigher)),
        listener_(std::move(options.listener)),
        clock_(options.clock),
        shards_(std::max<std::size_t>(options.shards, 1)) {}

  WeightedCache(const WeightedCache&) = delete;
  WeightedCache& operator=(const WeightedCache&) = delete;

  // The value under `key` unless it is absent or expired (an expired entry
  // is removed and reported). A hit counts as a use for the eviction order.
  [[nodiscard]] std::optional<V> get(const K& key) {
    Shard& shard = shard_of(key);
    Removed removed;
    std::optional<V> out;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it != shard.map.end()) {
        Node& node = *it->second;
        if (node.deadline <= clock_->monotonic_now()) {
          removed.push_back(take(shard, it, RemovalCause::Expired));
        } else {
          shard.order.splice(shard.order.end(), shard.order, it->second);
          out = node.value;
        }
      }
    }
    notify(removed);
    return out;
  }

  // Stores `value` under `key` with its own time to live from now,
  // replacing (and reporting) an earlier value; then removes entries for
  // size while the total weight exceeds the capacity.
  void insert(const K& key, V value, std::chrono::steady_clock::duration ttl) {
    std::uint32_t weight = weigher_(key, value);
    time::MonotonicTime now = clock_->monotonic_now();
    time::MonotonicTime deadline = add_saturating(now, ttl);
    Shard& shard = shard_of(key);
    Removed removed;
    {
      std::lock_guard lock(shard.mutex);
      expire_locked(shard, now, removed);
      auto it = shard.map.find(key);
      if (it != shard.map.end()) removed.push_back(take(shard, it, RemovalCause::Replaced));
      shard.order.push_back(Node{key, std::move(value), weight, deadline, {}});
      auto node = std::prev(shard.order.end());
      node->deadline_slot = shard.deadlines.emplace(deadline, &*node);
      shard.map.emplace(key, node);
      count_.fetch_add(1, std::memory_order_relaxed);
      weight_.fetch_add(weight, std::memory_order_relaxed);
    }
    evict_for_size(removed);
    notify(removed);
  }

  // Removes the entry under `key` (reported as Explicit, or as Expired when
  // its deadline had already passed); nothing when there is none. The entry
  // is gone when the call returns.
  void invalidate(const K& key) {
    Shard& shard = shard_of(key);
    Removed removed;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it != shard.map.end()) {
        bool expired = it->second->deadline <= clock_->monotonic_now();
        removed.push_back(take(shard, it, expired ? RemovalCause::Expired : RemovalCause::Explicit));
      }
    }
    notify(removed);
  }

  // Calls `visit(key, value)` for every entry not past its deadline, shard
  // by shard under that shard's lock: `visit` must be quick and must not
  // call into this map. Entries inserted or removed meanwhile may or may not
  // be seen.
  template <class F>
  void for_each(F&& visit) const {
    time::MonotonicTime now = clock_->monotonic_now();
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (const Node& node : shard.order) {
        if (node.deadline > now) visit(node.key, node.value);
      }
    }
  }

  // Removes every expired entry now and settles the size bound.
  void run_pending_tasks() {
    time::MonotonicTime now = clock_->monotonic_now();
    Removed removed;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      expire_locked(shard, now, removed);
    }
    evict_for_size(removed);
    notify(removed);
  }

  // Entries held, expired ones not yet removed included.
  [[nodiscard]] std::uint64_t entry_count() const { return count_.load(std::memory_order_relaxed); }
  // Sum of the weights of the entries held.
  [[nodiscard]] std::uint64_t weighted_size() const { return weight_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }

 private:
  struct Node;
  using Order = std::list<Node>;
  using Deadlines = std::multiset<std::pair<time::MonotonicTime, Node*>>;
  struct Node {
    K key;
    V value;
    std::uint32_t weight;
    time::MonotonicTime deadline;
    typename Deadlines::iterator deadline_slot;
  };
  struct Shard {
    mutable std::mutex mutex;
    Order order;  // GUARDED_BY(mutex); least recently used first
    std::unordered_map<K, typename Order::iterator, Hash> map;  // GUARDED_BY(mutex)
    Deadlines deadlines;                                         // GUARDED_BY(mutex)
  };
  struct Evicted {
    K key;
    V value;
    RemovalCause cause;
  };
  using Removed = std::vector<Evicted>;

  static time::MonotonicTime add_saturating(time::MonotonicTime now, std::chrono::steady_clock::duration ttl) {
    if (ttl > time::MonotonicTime::max() - now) return time::MonotonicTime::max();
    return now + ttl;
  }

  Shard& shard_of(const K& key) { return shards_[Hash{}(key) % shards_.size()]; }

  // REQUIRES: shard.mutex held.
  Evicted take(Shard& shard, typename std::unordered_map<K, typename Order::iterator, Hash>::iterator it,
               RemovalCause cause) {
    auto node = it->second;
    shard.deadlines.erase(node->deadline_slot);
    count_.fetch_sub(1, std::memory_order_relaxed);
    weight_.fetch_sub(node->weight, std::memory_order_relaxed);
    Evicted out{std::move(node->key), std::move(node->value), cause};
    shard.map.erase(it);
    shard.order.erase(node);
    return out;
  }

  // REQUIRES: shard.mutex held.
  void expire_locked(Shard& shard, time::MonotonicTime now, Removed& removed) {
    while (!shard.deadlines.empty() && shard.deadlines.begin()->first <= now) {
      Node* node = shard.deadlines.begin()->second;
      removed.push_back(take(shard, shard.map.find(node->key), RemovalCause::Expired));
    }
  }

  // Removes least recently used entries until the total weight fits,
  // shard after shard from a rotating start, so that no shard (least of all
  // the one just written, whose newest entry sits at its recent end) pays
  // for every overflow. One shard lock at a time, so two evictions never
  // wait on each other.
  void evict_for_size(Removed& removed) {
    if (weight_.load(std::memory_order_relaxed) <= capacity_) return;
    std::size_t start = evict_cursor_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t step = 0; step < shards_.size(); ++step) {
      if (weight_.load(std::memory_order_relaxed) <= capacity_) return;
      Shard& shard = shards_[(start + step) % shards_.size()];
      std::lock_guard lock(shard.mutex);
      while (!shard.order.empty() && weight_.load(std::memory_order_relaxed) > capacity_) {
        removed.push_back(take(shard, shard.map.find(shard.order.front().key), RemovalCause::Size));
      }
    }
  }

  void notify(const Removed& removed) const {
    if (!listener_) return;
    for (const Evicted& e : removed) listener_(e.key, e.value, e.cause);
  }

  const std::uint64_t capacity_;
  const Weigher weigher_;
  const Listener listener_;
  const time::Clock* clock_;
  std::vector<Shard> shards_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> weight_{0};
  std::atomic<std::size_t> evict_cursor_{0};
};

}  // namespace zelm::pipeline::cache
