/*
 * Drives the weighted map with a hand-moved clock and records what its listener reports. The
 * fixture builds a map whose listener appends to one shared list, and several tests compare that
 * list whole, so a missing, extra or misordered removal fails just as a wrong cause does. Time is
 * stepped with advance() instead of sleeping, so a test can land exactly on a deadline.
 */
#include "hub/cache/weighted_cache.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::pipeline::cache {
namespace {

using namespace std::chrono_literals;

struct Removal {
  int key;
  std::string value;
  RemovalCause cause;
  friend bool operator==(const Removal&, const Removal&) = default;
};

class WeightedCacheTest : public ::testing::Test {
 protected:
  using Map = WeightedCache<int, std::string>;

  // Weight is the string's length, so "aaaa" costs 4 units. The map keeps a pointer to `clock_`
  // and its listener captures `this`, so it must not be used after the fixture is gone.
  std::unique_ptr<Map> make(std::uint64_t capacity, std::size_t shards = 4) {
    return std::make_unique<Map>(Map::Options{
        .capacity = capacity,
        .weigher = [](const int&, const std::string& v) { return static_cast<std::uint32_t>(v.size()); },
        .listener =
            [this](const int& k, const std::string& v, RemovalCause c) {
              // The listener runs on whichever thread removed the entry, so the concurrent test
              // reaches this list from several threads at once.
              std::lock_guard lock(mutex_);
              removals_.push_back({k, v, c});
            },
        .clock = &clock_,
        .shards = shards,
    });
  }
  std::vector<Removal> removals() {
    std::lock_guard lock(mutex_);
    return removals_;
  }

  time::ManualClock clock_;
  std::mutex mutex_;
  std::vector<Removal> removals_;
};

TEST_F(WeightedCacheTest, GetInsertReplaceInvalidate) {
  auto map = make(100);
  EXPECT_EQ(map->get(1), std::nullopt);
  map->insert(1, "aaa", 10s);
  EXPECT_EQ(map->get(1), "aaa");
  EXPECT_EQ(map->entry_count(), 1u);
  EXPECT_EQ(map->weighted_size(), 3u);
  map->insert(1, "bb", 10s);
  EXPECT_EQ(map->get(1), "bb");
  EXPECT_EQ(map->weighted_size(), 2u);
  map->invalidate(1);
  map->invalidate(1);  // already gone: nothing more reported
  EXPECT_EQ(map->get(1), std::nullopt);
  EXPECT_EQ(map->entry_count(), 0u);
  EXPECT_EQ(removals(), (std::vector<Removal>{{1, "aaa", RemovalCause::Replaced}, {1, "bb", RemovalCause::Explicit}}));
}

TEST_F(WeightedCacheTest, InvalidatingAnExpiredEntryCountsItAsExpired) {
  auto map = make(100);
  map->insert(1, "a", 1s);
  // Lands exactly on the deadline, which already counts as expired because the map compares with
  // <=.
  clock_.advance(1s);
  map->invalidate(1);
  EXPECT_EQ(map->entry_count(), 0u);
  EXPECT_EQ(removals(), (std::vector<Removal>{{1, "a", RemovalCause::Expired}}));
}

TEST_F(WeightedCacheTest, ReadsDoNotExtendTheTimeToLive) {
  auto map = make(100);
  map->insert(7, "v", 5s);
  for (int i = 0; i < 4; ++i) {
    clock_.advance(1s);
    EXPECT_EQ(map->get(7), "v") << i;
  }
  clock_.advance(1s);  // exactly 5 s after the insert
  EXPECT_EQ(map->get(7), std::nullopt);
  EXPECT_EQ(removals(), (std::vector<Removal>{{7, "v", RemovalCause::Expired}}));
}

TEST_F(WeightedCacheTest, ReplacementStartsItsOwnTimeToLive) {
  auto map = make(100);
  map->insert(1, "old", 2s);
  clock_.advance(1s);
  map->insert(1, "new", 10s);
  // Now 6 s after the start: past the first value's deadline at 2 s, but before the replacement's
  // at 1 + 10 = 11 s.
  clock_.advance(5s);
  EXPECT_EQ(map->get(1), "new");
}

TEST_F(WeightedCacheTest, MaintenanceRemovesExpiredEntriesAndWalkSkipsThem) {
  auto map = make(100);
  map->insert(1, "a", 1s);
  map->insert(2, "b", 10s);
  clock_.advance(2s);
  std::map<int, std::string> seen;
  // The walk filters by deadline without removing anything, so the count below is still 2.
  map->for_each([&](const int& k, const std::string& v) { seen[k] = v; });
  EXPECT_EQ(seen, (std::map<int, std::string>{{2, "b"}}));
  EXPECT_EQ(map->entry_count(), 2u);  // not yet removed
  map->run_pending_tasks();
  EXPECT_EQ(map->entry_count(), 1u);
  EXPECT_EQ(removals(), (std::vector<Removal>{{1, "a", RemovalCause::Expired}}));
}

TEST_F(WeightedCacheTest, CapacityEvictsLeastRecentlyUsed) {
  auto map = make(10, 1);
  map->insert(1, "aaaa", 60s);
  map->insert(2, "bbbb", 60s);
  EXPECT_EQ(map->get(1), "aaaa");  // 2 is now the least recently used
  // The total reaches 12 against a capacity of 10; dropping key 2 alone brings it to 8. One shard
  // makes the order global, since recency is tracked per shard.
  map->insert(3, "cccc", 60s);
  EXPECT_EQ(map->get(2), std::nullopt);
  EXPECT_EQ(map->get(1), "aaaa");
  EXPECT_EQ(map->get(3), "cccc");
  EXPECT_EQ(map->weighted_size(), 8u);
  EXPECT_EQ(removals(), (std::vector<Removal>{{2, "bbbb", RemovalCause::Size}}));
}

TEST_F(WeightedCacheTest, EvictionCrossesShards) {
  auto map = make(10, 8);
  // Three entries weigh 9 and fit; each of the five later inserts reaches 12 and pushes one out.
  // Which keys survive depends on hashing and the rotating start, so only totals are checked.
  for (int k = 0; k < 8; ++k) map->insert(k, "xxx", 60s);
  EXPECT_LE(map->weighted_size(), 10u);
  EXPECT_EQ(map->entry_count(), 3u);
  EXPECT_EQ(removals().size(), 5u);
  for (const Removal& r : removals()) EXPECT_EQ(r.cause, RemovalCause::Size);
}

TEST_F(WeightedCacheTest, EntryHeavierThanTheCapacityLeavesAtOnce) {
  auto map = make(4);
  map->insert(1, "toolarge", 60s);
  EXPECT_EQ(map->get(1), std::nullopt);
  EXPECT_EQ(map->weighted_size(), 0u);
  EXPECT_EQ(removals(), (std::vector<Removal>{{1, "toolarge", RemovalCause::Size}}));
}

TEST_F(WeightedCacheTest, HugeTimeToLiveSaturates) {
  auto map = make(100);
  // Adding this to a clock past its epoch would overflow; the deadline is clamped to the largest
  // time point instead.
  map->insert(1, "v", std::chrono::steady_clock::duration::max());
  clock_.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(map->get(1), "v");
}

TEST_F(WeightedCacheTest, ConcurrentWritersAndReadersKeepTheBound) {
  auto map = make(1000, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread walks all 500 keys four times from its own offset, so threads collide on
        // keys.
        int key = (t * 7919 + i) % 500;
        map->insert(key, std::string(1 + i % 20, 'x'), 60s);
        (void)map->get((key + 1) % 500);
        if (i % 97 == 0) map->invalidate(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // With the writers joined, this pass settles the bound with nobody adding weight behind it.
  map->run_pending_tasks();
  EXPECT_LE(map->weighted_size(), 1000u);
  // Recounts from the entries themselves to catch drift in the atomic totals. The clock never
  // moved, so the walk skips nothing as expired.
  std::uint64_t count = 0, weight = 0;
  map->for_each([&](const int&, const std::string& v) {
    ++count;
    weight += v.size();
  });
  EXPECT_EQ(count, map->entry_count());
  EXPECT_EQ(weight, map->weighted_size());
}

}  // namespace
}  // namespace zelm::pipeline::cache
