/*
 * Exercises purge, stats, reload and document parsing against a real ResponseCache with a manual
 * clock and its own metrics. Each test gets a fresh cache from the fixture, fills it through
 * put(), which goes through the normal store path, and then checks the returned values together
 * with counters, gauges or captured log lines. Some tests write counters directly to get exact
 * figures without simulating lookups.
 */
#include "hub/cache/cache_admin.h"

#include <string>

#include <gtest/gtest.h>

#include "hub/cache/test_support.h"

namespace zelm::pipeline::cache {
namespace {

using testing::LogCapture;
using testing::run;

// Shares one metrics object with the cache, so tests can compare the published gauges with the
// cache's own counters.
class CacheAdminTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_ = build(testing::enabled_cfg(), {}, metrics_, 100, CacheEnvironment{&clock_, nullptr}); }

  // The key comes from the plan made for `body`; connector, model and scope are set afterwards and
  // do not alter it. Entries that should coexist therefore need different bodies, which is why the
  // tests number them.
  CacheKey put(std::string connector, std::string model, std::string scope, std::string body) {
    CachePlan plan = testing::plan_for(*cache_, body);
    plan.connector = std::move(connector);
    plan.model = std::move(model);
    plan.scope = std::move(scope);
    EXPECT_TRUE(run(store(*cache_, plan, body, std::nullopt, false)));
    return plan.key;
  }

  // The cache receives this clock's address. Members are destroyed in reverse order, so declaring
  // it before cache_ keeps it alive for as long as the fixture's cache.
  time::ManualClock clock_;
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
  std::shared_ptr<ResponseCache> cache_;
};

// With no lookups the ratio must be 0.0 and not a division by zero. The full-text comparison also
// fixes the key order, the null model and the form "0.0".
TEST_F(CacheAdminTest, FreshStats) {
  CacheStats s = stats(*cache_);
  EXPECT_EQ(s.hit_ratio, 0.0);
  EXPECT_EQ(s.epoch, "(unset)");
  EXPECT_EQ(serialize_stats(s),
            "{\"enabled\":true,\"entries\":0,\"bytes\":0,\"hits\":0,\"misses\":0,\"stores\":0,\"bypasses\":0,"
            "\"evictions_by_reason\":{\"ttl\":0,\"capacity\":0,\"manual\":0},\"hit_ratio\":0.0,\"epoch\":\"(unset)\","
            "\"provider_tokens_saved\":0,\"rules\":[{\"connector\":\"c1\",\"model\":null,\"mode\":\"always\","
            "\"hits\":0,\"misses\":0,\"stores\":0}]}");
}

TEST_F(CacheAdminTest, StatsAfterTraffic) {
  put("c1", "m", "org", "a");
  // Set by hand to make the ratio exact: 3 / (3 + 1) = 0.75, which a double holds without
  // rounding.
  cache_->counters().hits = 3;
  cache_->counters().misses = 1;
  // Rule counters are separate from the cache-wide ones, so this value is set on its own and
  // checked on its own below.
  cache_->settings()->rules[0].counters->hits = 3;
  record_provider_tokens(*cache_, "c1", 42, 5);
  // Asking for a key establishes the epoch, so stats must now show that key's prefix in place of
  // "(unset)".
  CacheKey epoch = current_epoch_key(*cache_, crypto::blake3(std::string_view("p")));
  CacheStats s = stats(*cache_);
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.bytes, cache_->map().weighted_size());
  EXPECT_EQ(s.stores, 1u);
  EXPECT_EQ(s.hit_ratio, 0.75);
  EXPECT_EQ(s.epoch, key_prefix(epoch));
  EXPECT_EQ(s.provider_tokens_saved, 42u);
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].hits, 3u);
  // The store made by put() is credited to the "c1" rule as well as to the cache-wide counter;
  // that rule names no model, so it covers "m".
  EXPECT_EQ(s.rules[0].stores, 1u);
  std::string json = serialize_stats(s);
  EXPECT_NE(json.find("\"hit_ratio\":0.75,\"epoch\":\"" + key_prefix(epoch) + "\",\"provider_tokens_saved\":42"),
            std::string::npos)
      << json;
}

// Five entries shrink step by step: c/m removes bodies 1 and 2, the empty model removes 5, and
// key:alice removes 3, her only remaining entry. That makes 4 manual evictions with body 4 left,
// which the unfiltered purge then takes.
TEST_F(CacheAdminTest, PurgeByFilters) {
  put("c", "m", "key:alice", "1");
  put("c", "m", "org", "2");
  put("c", "other", "key:alice", "3");
  put("d", "m", "key:bob", "4");
  put("d", "", "key:bob", "5");

  EXPECT_EQ(purge(*cache_, "c", "m", std::nullopt), 2u);
  EXPECT_EQ(cache_->map().entry_count(), 3u);
  EXPECT_EQ(purge(*cache_, std::nullopt, "", std::nullopt), 1u);  // an empty filter matches empty fields only
  EXPECT_EQ(purge(*cache_, std::nullopt, std::nullopt, "key:alice"), 1u);
  EXPECT_EQ(cache_->counters().evicted_manual.load(), 4u);
  // The metric has to agree with the internal counter, so one removal may not be counted twice or
  // missed in either place.
  EXPECT_EQ(metrics_->cache_evictions.get({metrics::EvictionReason::Manual}).value(), 4u);
  // Read straight after purge without calling stats, which shows that purge itself publishes the
  // gauges.
  EXPECT_EQ(metrics_->cache_entries.value(), 1);
  EXPECT_EQ(purge(*cache_, std::nullopt, std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(metrics_->cache_entries.value(), 0);
  EXPECT_EQ(metrics_->cache_bytes.value(), 0);
  EXPECT_EQ(cache_->counters().evicted_manual.load(), 5u);
}

// Both entries have the same connector and model, so only the scope can tell them apart.
TEST_F(CacheAdminTest, PrincipalFilterSparesOrgEntries) {
  put("c", "m", "key:alice", "1");
  put("c", "m", "org", "2");
  EXPECT_EQ(purge(*cache_, std::nullopt, std::nullopt, "key:alice"), 1u);
  EXPECT_EQ(stats(*cache_).entries, 1u);
}

// Turns a disabled cache on with a document of a single key; the lifetimes checked below are the
// defaults for keys left out.
TEST_F(CacheAdminTest, ReloadWithOnlyEnabled) {
  config::CacheCfg off;
  auto cache = build(off, {}, metrics_, 100);
  EXPECT_FALSE(cache->settings()->enabled);
  auto doc = json::parse("{\"enabled\": true}");
  ASSERT_TRUE(doc);
  auto cfg = parse_cache_cfg_json(*doc);
  ASSERT_TRUE(cfg);
  // Created before the reload, so that it captures the lines the reload writes.
  LogCapture logs;
  CacheReloadSummary summary = reload_config(*cache, *cfg);
  EXPECT_EQ(serialize_injection_view(summary), "{\"enabled\":true,\"rules\":0,\"injection_rules\":0}");
  auto s = cache->settings();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->default_ttl_s, 300u);
  EXPECT_EQ(s->max_ttl_s, 86400u);
  EXPECT_TRUE(s->rules.empty());
  EXPECT_EQ(logs.count("\"message\":\"cache config reloaded\",\"enabled\":true,\"rules\":0"), 1u);
  // Neither configuration sets max_bytes, so both hold the same default and no capacity warning is
  // due.
  EXPECT_EQ(logs.count("max_bytes is startup-only"), 0u);
}

TEST_F(CacheAdminTest, ReloadKeepsCapacityCountersAndEntries) {
  CacheKey kept = put("c1", "m", "org", "x");
  // Written through the shared counters of the live rule; finding 9 after the reload proves that
  // they were carried over and not rebuilt.
  cache_->settings()->rules[0].counters->hits = 9;
  config::CacheCfg next = testing::enabled_cfg();
  next.max_bytes = 1000;
  config::CacheModelCfg other;
  other.connector = "c1";
  other.model = "changed";
  // Appended after the unchanged "c1" rule. The connector is the same but the model differs, so
  // this one counts as a new rule and starts at zero.
  next.models.push_back(other);
  next.provider_injection.push_back({"c1", {"system"}, std::nullopt});
  LogCapture logs;
  CacheReloadSummary summary = reload_config(*cache_, next);
  EXPECT_EQ(summary.rules, 2u);
  EXPECT_EQ(summary.injection_rules, 1u);
  // 268435456 is 256 * 1024 * 1024, the capacity the cache was built with; the request for 1000
  // appears only in the warning.
  EXPECT_EQ(logs.count("\"message\":\"cache reload: max_bytes is startup-only; keeping the active capacity\","
                       "\"configured\":1000,\"active\":268435456"),
            1u);
  auto s = cache_->settings();
  EXPECT_EQ(s->max_bytes, 268435456u);
  EXPECT_EQ(cache_->map().capacity(), 268435456u);
  EXPECT_EQ(s->rules[0].counters->hits.load(), 9u);
  EXPECT_EQ(s->rules[1].counters->hits.load(), 0u);
  // The entry stored before the reload is still found under its old key, although the new limit of
  // 1000 was asked for.
  EXPECT_TRUE(cache_->map().get(kept));
  EXPECT_EQ(cache_->counters().stores.load(), 1u);
}

// The refusal comes from parsing, so no configuration exists that could be passed to
// reload_config. The message must contain the unknown key.
TEST_F(CacheAdminTest, MisspeltKeyIsRefusedAndNothingChanges) {
  auto doc = json::parse("{\"enable\": true}");
  ASSERT_TRUE(doc);
  auto cfg = parse_cache_cfg_json(*doc);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message.find("enable"), std::string::npos) << cfg.error().message;
  // Seven values match the section's keys and the eighth is surplus, which has to be an error and
  // not be dropped.
  auto arr = json::parse("[true, 1, 2, 3, 4, [], [], 5]");
  auto longer = parse_cache_cfg_json(*arr);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "invalid length 8, expected struct CacheCfg with 7 elements");
  // A short array fills settings from the front: true goes to `enabled` and 1000 to `max_bytes`,
  // while max_entry_bytes keeps its default of 2097152, or 2 * 1024 * 1024.
  auto short_arr = json::parse("[true, 1000]");
  auto parsed = parse_cache_cfg_json(*short_arr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->max_bytes, 1000u);
  EXPECT_EQ(parsed->max_entry_bytes, 2097152u);
}

}  // namespace
}  // namespace zelm::pipeline::cache
