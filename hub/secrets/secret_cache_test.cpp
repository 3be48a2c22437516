/*
 * Checks the cache's expiry, invalidation, eviction and locking. Most tests follow the resolver's
 * order, taking a generation and then storing with it; some pass 0 directly, which matches a
 * secret that was never invalidated. A manual clock moves time, so expiry is exact and needs no
 * sleeping.
 */
#include "hub/secrets/secret_cache.h"

#include <thread>

#include <gtest/gtest.h>

namespace zelm::secrets {
namespace {

using std::chrono::seconds;

TEST(SecretCache, EntriesLiveTheirLifetimeFromTheStore) {
  time::ManualClock clock;
  SecretCache cache(seconds(60), clock);
  cache.store("db://k", "v1", SecretBackendKind::Db, "k", cache.generation(SecretBackendKind::Db, "k"));
  ASSERT_NE(cache.lookup("db://k"), nullptr);
  EXPECT_EQ(*cache.lookup("db://k"), "v1");
  clock.advance(seconds(59));
  EXPECT_NE(cache.lookup("db://k"), nullptr);  // reads do not extend the lifetime
  // Now exactly 60 seconds after the store, where expires equals now and the entry already counts
  // as dead.
  clock.advance(seconds(1));
  EXPECT_EQ(cache.lookup("db://k"), nullptr);
}

TEST(SecretCache, ZeroLifetimeStoresNothing) {
  time::ManualClock clock;
  SecretCache cache(seconds(0), clock);
  cache.store("db://k", "v", SecretBackendKind::Db, "k", 0);
  EXPECT_EQ(cache.lookup("db://k"), nullptr);
  EXPECT_EQ(cache.size(), 0U);
}

TEST(SecretCache, InvalidationDropsEveryVaultAndVersionOfTheName) {
  time::ManualClock clock;
  SecretCache cache(seconds(60), clock);
  for (std::string key : {"akv://kv1/openai-key", "akv://kv2/openai-key", "akv://kv1/openai-key@3f2a",
                          "akv://kv1/other", "asm://openai-key", "db://openai-key"}) {
    // Each key is stored under the same kind and name, whatever its text says, so the checks below
    // prove that invalidation selects entries by parsing the key. Generation 0 is current because
    // nothing has been invalidated yet.
    cache.store(key, "v", SecretBackendKind::Akv, "openai-key", 0);
  }
  cache.invalidate(SecretBackendKind::Akv, "openai-key");
  EXPECT_EQ(cache.lookup("akv://kv1/openai-key"), nullptr);
  EXPECT_EQ(cache.lookup("akv://kv2/openai-key"), nullptr);
  EXPECT_EQ(cache.lookup("akv://kv1/openai-key@3f2a"), nullptr);
  EXPECT_NE(cache.lookup("akv://kv1/other"), nullptr);
  EXPECT_NE(cache.lookup("asm://openai-key"), nullptr);
  EXPECT_NE(cache.lookup("db://openai-key"), nullptr);
}

TEST(SecretCache, AValueReadBeforeAnInvalidationIsNotStored) {
  time::ManualClock clock;
  SecretCache cache(seconds(60), clock);
  auto generation = cache.generation(SecretBackendKind::Db, "k");
  cache.invalidate(SecretBackendKind::Db, "k");  // a rotation while the old value was being read
  // generation is 0 here while the invalidation has raised the counter to 1, so the store is
  // dropped.
  cache.store("db://k", "old", SecretBackendKind::Db, "k", generation);
  EXPECT_EQ(cache.lookup("db://k"), nullptr);
  // Other names are unaffected by that invalidation.
  auto other = cache.generation(SecretBackendKind::Db, "j");
  cache.store("db://j", "v", SecretBackendKind::Db, "j", other);
  EXPECT_NE(cache.lookup("db://j"), nullptr);
  // A read that starts after the invalidation stores again.
  cache.store("db://k", "new", SecretBackendKind::Db, "k", cache.generation(SecretBackendKind::Db, "k"));
  EXPECT_EQ(*cache.lookup("db://k"), "new");
}

TEST(SecretCache, FullCacheStaysBoundedAndCorrect) {
  time::ManualClock clock;
  SecretCache cache(seconds(60), clock);
  // 10000 names over 16 shards average 625 each, well above the 256 a shard may hold, so evictions
  // are forced.
  for (int i = 0; i < 10000; ++i) {
    std::string name = "k" + std::to_string(i);
    cache.store("db://" + name, name, SecretBackendKind::Db, name, 0);
    // Gives each entry its own expiry, so the eviction victim is the oldest in its shard. The
    // total advance is 10 ms, far below the lifetime, so nothing expires.
    clock.advance(std::chrono::microseconds(1));
  }
  EXPECT_LE(cache.size(), kSecretCacheCapacity);
  // Half the capacity leaves room for a hash that fills the shards unevenly.
  EXPECT_GT(cache.size(), kSecretCacheCapacity / 2);
  // The newest entry is there with its own value; an evicted one reads as absent.
  ASSERT_NE(cache.lookup("db://k9999"), nullptr);
  EXPECT_EQ(*cache.lookup("db://k9999"), "k9999");
  // k0 has the earliest expiry of all, so it is the first victim once its shard is full.
  EXPECT_EQ(cache.lookup("db://k0"), nullptr);
}

TEST(SecretCache, ConcurrentStoresLookupsAndInvalidations) {
  time::ManualClock clock;
  SecretCache cache(seconds(60), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // The offset t makes the threads work on the same 50 names at shifted positions, so they
        // contend for the same entries.
        std::string name = "n" + std::to_string((i + t) % 50);
        auto g = cache.generation(SecretBackendKind::Asm, name);
        cache.store("asm://" + name, name, SecretBackendKind::Asm, name, g);
        // A miss is legitimate, since another thread may invalidate the name between the store and
        // this lookup; only a wrong value fails.
        if (auto v = cache.lookup("asm://" + name)) {
          EXPECT_EQ(*v, name);
        }
        if (i % 7 == 0) cache.invalidate(SecretBackendKind::Asm, name);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zelm::secrets
