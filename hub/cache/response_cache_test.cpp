/*
 * Exercises the response cache from key derivation through storage, inflation and expiry to
 * configuration reload. Most tests build a cache with make, get a plan from plan_for, push a body
 * through store_body and read the entry back from the cache's map. Coroutines are driven to
 * completion by run, so a step has finished before the next expectation looks at its effects. The
 * caches of one test share the fixture's manual clock and metrics, which is why counts in the
 * metrics can be compared with the cache's own counters.
 */
#include "hub/cache/response_cache.h"

#include <zstd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "hub/cache/test_support.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::pipeline::cache {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::plan_for;
using testing::run;

class ResponseCacheTest : public ::testing::Test {
 protected:
  // Passing no pool leaves the environment's pool pointer null. text_limit bounds the readable
  // text kept beside the compressed body; its default is far above the small bodies used here, so
  // they keep their text whole.
  std::shared_ptr<ResponseCache> make(config::CacheCfg cfg = testing::enabled_cfg(), std::uint64_t text_limit = 10000,
                                      runtime::BlockingPool* pool = nullptr) {
    return build(cfg, {}, metrics_, text_limit, CacheEnvironment{&clock_, pool});
  }
  // Returns what store reports: true once the entry is in the map, false when the body exceeds the
  // plan's entry cap.
  bool store_body(ResponseCache& cache, const CachePlan& plan, const std::string& body,
                  std::optional<std::string> type = "application/json", bool streamed = false) {
    return run(store(cache, plan, body, std::move(type), streamed));
  }
  std::uint64_t evictions(metrics::EvictionReason reason) {
    return metrics_->cache_evictions.get({reason}).value();
  }

  // Caches hold this clock's address, so they must not outlive the fixture. Time moves only when a
  // test calls advance, which makes expiry exact.
  time::ManualClock clock_;
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
};

// Rebuilds the digest by hand to pin its byte layout: each rule adds its name and pattern, both
// length-prefixed, then the validator's lowercase name. With no rules the digest is the hash of
// empty input, so no rule count or header is mixed in.
TEST_F(ResponseCacheTest, BaseDigestCoversRulesInOrder) {
  EXPECT_EQ(base_digest_of({}), crypto::blake3(std::string_view()));
  std::vector<config::RawRule> rules{{"ssn", "\\d{3}", config::RuleValidator::Ssn}, {"cc", "\\d+", config::RuleValidator::Luhn}};
  crypto::Blake3Hasher h;
  auto lp = [&](std::string_view s) {
    std::uint64_t n = s.size();
    std::uint8_t le[8];
    // Writes the length as eight little-endian bytes whatever the host's byte order; "ssn" gives 3
    // followed by seven zeros.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.update(std::span<const std::uint8_t>(le, 8));
    h.update(s);
  };
  lp("ssn");
  lp("\\d{3}");
  // The validator name goes in without a length prefix, unlike the two fields before it.
  h.update("ssn");
  lp("cc");
  lp("\\d+");
  h.update("luhn");
  EXPECT_EQ(base_digest_of(rules), h.finalize());
  std::swap(rules[0], rules[1]);
  // The hasher has taken no further input, so this sets the swapped order against the digest of
  // the original order.
  EXPECT_NE(base_digest_of(rules), h.finalize());
}

// Pins the key layout: the epoch raw, then scope, connector and model with length prefixes, then
// the body. Without the prefixes "c1" + "m" and "c1m" + "" would feed the same bytes to the hash
// and share an entry.
TEST_F(ResponseCacheTest, KeyInputsAreLengthPrefixed) {
  CacheKey epoch{};
  epoch[0] = 1;
  CacheKey k = key_for(epoch, "org", "c1", "m", std::nullopt, "body");
  crypto::Blake3Hasher h;
  h.update(std::span<const std::uint8_t>(epoch));
  for (std::string_view s : {"org", "c1", "m"}) {
    // Sets only the lowest length byte and leaves the rest zero, which is enough because these
    // fields are shorter than 256 bytes.
    std::uint8_t le[8] = {static_cast<std::uint8_t>(s.size())};
    h.update(std::span<const std::uint8_t>(le, 8));
    h.update(s);
  }
  // The body comes last, so it needs no length to mark where it ends. An absent request line adds
  // nothing before it.
  h.update("body");
  EXPECT_EQ(k, h.finalize());
  // Moving a byte between fields changes the key.
  EXPECT_NE(key_for(epoch, "org", "c1m", "", std::nullopt, "body"), k);
  // Principal scopes differ; the organisation scope is one.
  EXPECT_NE(key_for(epoch, "key:alice", "c1", "m", std::nullopt, "b"), key_for(epoch, "key:bob", "c1", "m", std::nullopt, "b"));
  // The passthrough request line takes part.
  EXPECT_NE(key_for(epoch, "org", "c1", "m", KeyTriple{"POST", "/v1/x", ""}, "body"), k);
  // Both triples join to the same text, "/v1/x", so the keys differ only if the boundary between
  // the last two parts is hashed as well.
  EXPECT_NE(key_for(epoch, "org", "c1", "m", KeyTriple{"POST", "/v1/x", ""}, "body"),
            key_for(epoch, "org", "c1", "m", KeyTriple{"POST", "/v1/", "x"}, "body"));
  EXPECT_EQ(key_prefix(k), crypto::hex_encode(std::span<const std::uint8_t>(k.data(), 4)));
  EXPECT_EQ(key_prefix(k).size(), 8u);
}

// Follows one body through store and both ways of inflating it, checking the entry's fields, the
// counters and the gauges on the way.
TEST_F(ResponseCacheTest, StoreAndInflateRoundTrip) {
  auto cache = make();
  CachePlan plan = plan_for(*cache, "q1");
  std::string body = "{\"answer\":\"\xC3\xA9t\xC3\xA9\"}";
  ASSERT_TRUE(store_body(*cache, plan, body));
  auto entry = cache->map().get(plan.key);
  ASSERT_TRUE(entry);
  const CacheEntry& e = **entry;
  EXPECT_EQ(e.text, body);
  EXPECT_EQ(e.connector, "c1");
  EXPECT_EQ(e.model, "m1");
  EXPECT_EQ(e.scope, "key:alice");
  EXPECT_EQ(e.content_type, "application/json");
  EXPECT_EQ(e.ttl_s, 60u);
  EXPECT_EQ(e.raw_len, body.size());
  EXPECT_EQ(e.streamed, 0);
  EXPECT_EQ(e.key, plan.key);
  EXPECT_EQ(e.created, clock_.monotonic_now());
  EXPECT_EQ(inflate_entry(e), body);
  EXPECT_EQ(run(inflate(*cache, *entry)), body);
  EXPECT_EQ(cache->counters().stores.load(), 1u);
  // The plan shares the counters of the cache's first rule, so one store shows up both there and
  // in the cache-wide count.
  EXPECT_EQ(plan.counters->stores.load(), 1u);
  EXPECT_EQ(metrics_->cache_entries.value(), 1);
  EXPECT_EQ(metrics_->cache_bytes.value(), weigh_entry(plan.key, *entry));
  // An entry's weight is compressed body plus kept text, plus the lengths of "c1", "m1" and
  // "key:alice" (2, 2 and 9), plus a fixed 160. The content type's length is not added.
  EXPECT_EQ(weigh_entry(plan.key, *entry), e.body.size() + e.text.size() + 2 + 2 + 9 + 160);
  EXPECT_EQ(metrics_->cache_op_duration_seconds.get({metrics::CacheOp::Store}).snapshot().count, 1u);
  // The entry was inflated twice but only one sample is recorded: inflate reports to the metrics,
  // inflate_entry does not.
  EXPECT_EQ(metrics_->cache_op_duration_seconds.get({metrics::CacheOp::Inflate}).snapshot().count, 1u);
}

// The cap applies to the uncompressed length: 101 equal letters compress to far less than 100
// bytes and are still refused. A refused body leaves the map and the store counter untouched and
// logs one line.
TEST_F(ResponseCacheTest, EntrySizeLimitIsInclusive) {
  config::CacheCfg cfg = testing::enabled_cfg();
  cfg.max_entry_bytes = 100;
  auto cache = make(cfg);
  LogCapture logs;
  CachePlan plan = plan_for(*cache, "q");
  EXPECT_TRUE(store_body(*cache, plan, std::string(100, 'a')));
  CachePlan over = plan_for(*cache, "q2");
  EXPECT_FALSE(store_body(*cache, over, std::string(101, 'a')));
  EXPECT_FALSE(cache->map().get(over.key));
  EXPECT_EQ(cache->counters().stores.load(), 1u);
  ASSERT_EQ(logs.count("cache store skipped: over per-entry cap"), 1u);
  EXPECT_EQ(logs.count("\"key\":\"" + key_prefix(over.key) + "\",\"len\":101,\"cap\":100"), 1u);
}

TEST_F(ResponseCacheTest, LargeBodiesCompressOnThePoolToTheSameEntry) {
  // Declared before the cache, which is handed a bare pointer to it, so the pool is destroyed
  // after the cache.
  runtime::BlockingPool pool(2);
  auto cache = make(testing::enabled_cfg(), 16, &pool);
  // The sizes sit on either side of 256 KiB: 262144 is exactly that and 262145 is one byte more.
  // Only the resulting entries are compared, not the thread that did the work.
  std::string a(262144, 'z');
  std::string b(262145, 'z');
  CachePlan pa = plan_for(*cache, "a");
  CachePlan pb = plan_for(*cache, "b");
  ASSERT_TRUE(store_body(*cache, pa, a));
  ASSERT_TRUE(store_body(*cache, pb, b));
  auto ea = *cache->map().get(pa.key);
  auto eb = *cache->map().get(pb.key);
  EXPECT_EQ(inflate_entry(*ea), a);
  EXPECT_EQ(inflate_entry(*eb), b);
  EXPECT_EQ(eb->text, std::string(16, 'z'));
  EXPECT_EQ(eb->raw_len, 262145u);
  // Inflation of an entry above 1 MiB also leaves the io thread.
  CachePlan big = plan_for(*cache, "big");
  // One byte more than 1 MiB (1048576), the smallest size above that bound.
  std::string c(1048577, 'y');
  ASSERT_TRUE(store_body(*cache, big, c));
  EXPECT_EQ(run(inflate(*cache, *cache->map().get(big.key))), c);
}

TEST_F(ResponseCacheTest, EmptyBodyAndTextLimits) {
  // A text limit of 0 keeps no readable text, yet the body itself is stored and inflates. An empty
  // body is a valid entry too, not a refusal.
  auto none = make(testing::enabled_cfg(), 0);
  CachePlan p = plan_for(*none, "e");
  ASSERT_TRUE(store_body(*none, p, ""));
  auto e = *none->map().get(p.key);
  EXPECT_EQ(e->raw_len, 0u);
  EXPECT_EQ(e->text, "");
  EXPECT_EQ(inflate_entry(*e), "");
  ASSERT_TRUE(store_body(*none, p, "hello"));
  EXPECT_EQ((*none->map().get(p.key))->text, "");

  auto three = make(testing::enabled_cfg(), 3);
  CachePlan q = plan_for(*three, "t");
  // The letter takes one byte and the euro sign three, so a limit of 3 falls inside the sign and
  // the cut moves back to "a". The literal is split because "b" would otherwise be read as part of
  // the hex escape.
  ASSERT_TRUE(store_body(*three, q, "a\xE2\x82\xAC" "b"));
  EXPECT_EQ((*three->map().get(q.key))->text, "a");
  ASSERT_TRUE(store_body(*three, q, "\xFF\xFE" "abc"));
  // The limit counts source bytes, before repair: 0xFF, 0xFE and "a" make three. Each invalid byte
  // then becomes a three-byte U+FFFD, so the kept text is 7 bytes long.
  EXPECT_EQ((*three->map().get(q.key))->text, "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
}

// Storing under an existing key counts as a second store but not as an eviction, and the entry
// gauge stays at 1.
TEST_F(ResponseCacheTest, SecondStoreReplacesWithoutEviction) {
  auto cache = make();
  CachePlan plan = plan_for(*cache, "k");
  ASSERT_TRUE(store_body(*cache, plan, "one"));
  ASSERT_TRUE(store_body(*cache, plan, "two"));
  EXPECT_EQ(inflate_entry(**cache->map().get(plan.key)), "two");
  EXPECT_EQ(cache->counters().stores.load(), 2u);
  EXPECT_EQ(plan.counters->stores.load(), 2u);
  // Lets the map finish deferred work first, so that an eviction still waiting to be counted could
  // not slip past the zero check.
  cache->map().run_pending_tasks();
  EXPECT_EQ(cache->counters().evicted_ttl + cache->counters().evicted_capacity + cache->counters().evicted_manual, 0u);
  EXPECT_EQ(metrics_->cache_entries.value(), 1);
}

// Reads do not extend an entry's life. With a TTL of 3 s the reads at 1 s and 2 s hit, and the one
// at exactly 3 s misses.
TEST_F(ResponseCacheTest, EntryReadEverySecondStillExpires) {
  auto cache = make();
  CachePlan plan = plan_for(*cache, "k", 3);
  ASSERT_TRUE(store_body(*cache, plan, "v"));
  for (int i = 0; i < 2; ++i) {
    clock_.advance(1s);
    EXPECT_TRUE(cache->map().get(plan.key)) << i;
  }
  clock_.advance(1s);
  EXPECT_FALSE(cache->map().get(plan.key));
  EXPECT_EQ(cache->counters().evicted_ttl.load(), 1u);
  EXPECT_EQ(evictions(metrics::EvictionReason::Ttl), 1u);
}

// Each entry weighs at least 177 (160 fixed, 13 for the names, 4 for the text) before its
// compressed body, so no more than three fit in 600 and the ten stores must evict.
TEST_F(ResponseCacheTest, CapacityEvictionsAreCounted) {
  config::CacheCfg cfg = testing::enabled_cfg();
  cfg.max_bytes = 600;
  auto cache = make(cfg);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_body(*cache, plan_for(*cache, std::to_string(i)), "body"));
  cache->map().run_pending_tasks();
  EXPECT_LE(cache->map().weighted_size(), 600u);
  EXPECT_GT(cache->counters().evicted_capacity.load(), 0u);
  EXPECT_EQ(cache->counters().evicted_capacity.load(), evictions(metrics::EvictionReason::Capacity));
  // The clock never moves, so nothing expires: each of the ten keys is either still resident or
  // counted as a capacity eviction.
  EXPECT_EQ(cache->map().entry_count() + cache->counters().evicted_capacity.load(), 10u);
}

TEST_F(ResponseCacheTest, CorruptEntryFailsToInflateAndIsInvalidated) {
  auto cache = make();
  CachePlan plan = plan_for(*cache, "k");
  ASSERT_TRUE(store_body(*cache, plan, "a body that compresses"));
  EntryPtr good = *cache->map().get(plan.key);
  // A frame that inflates to more than raw_len is such a failure too.
  auto bad = std::make_shared<CacheEntry>(*good);
  bad->raw_len = good->raw_len - 1;
  // Inserted straight into the map, bypassing store, which would compute a correct raw_len.
  cache->map().insert(plan.key, bad, 60s);
  LogCapture logs;
  auto out = run(inflate(*cache, bad));
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(cache->map().get(plan.key));
  // The removal after the failed inflate is counted as manual. Replacing the good entry above
  // added nothing, or this would be 2.
  EXPECT_EQ(cache->counters().evicted_manual.load(), 1u);
  EXPECT_EQ(logs.count("cache entry failed to inflate \xE2\x80\x94 invalidating"), 1u);
  auto garbage = std::make_shared<CacheEntry>(*good);
  garbage->body = "not zstd";
  EXPECT_FALSE(inflate_entry(*garbage).has_value());
}

TEST_F(ResponseCacheTest, StreamedStoreJoinsChunks) {
  auto cache = make();
  CachePlan plan = plan_for(*cache, "s");
  std::vector<SharedBytes> chunks{std::make_shared<const std::string>("data: a\n\n"),
                                  std::make_shared<const std::string>("data: b\n\n")};
  LogCapture logs;
  // 18 is the total length of the two nine-byte chunks, and it is the figure that appears in the
  // log line.
  run(store_streamed(cache, plan, chunks, 18));
  EntryPtr e = *cache->map().get(plan.key);
  EXPECT_EQ(e->streamed, 1);
  EXPECT_EQ(e->content_type, std::nullopt);
  EXPECT_EQ(inflate_entry(*e), "data: a\n\ndata: b\n\n");
  EXPECT_EQ(logs.count("\"message\":\"cache stored streamed response on clean completion\",\"key\":\"" +
                       key_prefix(plan.key) + "\",\"bytes\":18"),
            1u);
}

// The epoch key is the hash of the base digest followed by the policy digest, both raw. It does
// not exist until first asked for, and asking again with the same policy returns the same key.
TEST_F(ResponseCacheTest, EpochRotatesOnlyWhenThePolicyDigestChanges) {
  auto cache = make();
  crypto::Blake3Digest p1 = crypto::blake3(std::string_view("policy one"));
  crypto::Blake3Digest p2 = crypto::blake3(std::string_view("policy two"));
  LogCapture logs;
  EXPECT_EQ(cache->epoch(), nullptr);
  CacheKey k1 = current_epoch_key(*cache, p1);
  crypto::Blake3Hasher h;
  h.update(std::span<const std::uint8_t>(cache->base_digest()));
  h.update(std::span<const std::uint8_t>(p1));
  EXPECT_EQ(k1, h.finalize());
  EXPECT_EQ(current_epoch_key(*cache, p1), k1);
  // Creating the first epoch is not logged as a rotation, since there is no old key to name.
  EXPECT_EQ(logs.count("cache epoch rotated"), 0u);
  CacheKey k2 = current_epoch_key(*cache, p2);
  EXPECT_NE(k1, k2);
  ASSERT_EQ(logs.count("cache epoch rotated \xE2\x80\x94 prior entries orphaned (INV-PCACHE-011)"), 1u);
  EXPECT_EQ(logs.count("\"old_epoch\":\"" + key_prefix(k1) + "\",\"new_epoch\":\"" + key_prefix(k2) +
                       "\",\"trigger\":\"policy_reload\""),
            1u);
  EXPECT_EQ(cache->epoch()->policy_digest, p2);
}

TEST_F(ResponseCacheTest, RulesTtlsAndReloadTables) {
  config::CacheCfg cfg;
  cfg.default_ttl_s = 300;
  cfg.max_ttl_s = 600;
  auto rule = [](std::string c, std::optional<std::string> m, std::optional<std::uint64_t> ttl) {
    config::CacheModelCfg r;
    r.connector = std::move(c);
    r.model = std::move(m);
    r.ttl_s = ttl;
    return r;
  };
  // Rules 0 and 3 both cover any model of c1, and rule 1 names m2, so the lookups below can tell
  // exact matches, wildcards and duplicates apart.
  cfg.models = {rule("c1", std::nullopt, std::nullopt), rule("c1", "m2", 1000), rule("c2", "m1", 0),
                rule("c1", std::nullopt, 5)};
  cfg.provider_injection = {{"c9", {"system", "tools"}, "5m"}, {"c8", {}, std::nullopt}};
  CacheSettings s = build_reload_tables(cfg);
  EXPECT_EQ(s.rules_by_connector.at("c1"), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(s.injection_connectors, (std::vector<std::string>{"c9", "c8"}));
  // An exact model wins over a wildcard listed earlier: rule 1 beats rule 0 for m2. Among
  // wildcards the first in config order wins, so rule 3 is not chosen for other models.
  EXPECT_EQ(pick_rule(s, "c1", "m2"), &s.rules[1]);
  EXPECT_EQ(pick_rule(s, "c1", "other"), &s.rules[0]);
  EXPECT_EQ(pick_rule(s, "c2", "m2"), nullptr);
  EXPECT_EQ(pick_rule(s, "c3", ""), nullptr);
  // The TTL is the rule's own or else the default, limited by max_ttl_s and by the requested
  // value, and never below 1. Rule 1 gives 1000, cut to 600, or 60 when 60 is requested; a huge
  // request cannot lift rule 3 above 5.
  EXPECT_EQ(plan_ttl_s(s, s.rules[0], std::nullopt), 300u);
  EXPECT_EQ(plan_ttl_s(s, s.rules[1], std::nullopt), 600u);  // capped by max_ttl_s
  EXPECT_EQ(plan_ttl_s(s, s.rules[1], 60), 60u);
  EXPECT_EQ(plan_ttl_s(s, s.rules[0], 0), 1u);
  EXPECT_EQ(plan_ttl_s(s, s.rules[2], std::nullopt), 1u);
  EXPECT_EQ(plan_ttl_s(s, s.rules[3], UINT64_MAX), 5u);

  // Distinct hit counts mark the old counters, so a freshly made one is recognisable by its 0.
  s.rules[0].counters->hits = 4;
  s.rules[1].counters->hits = 7;
  config::CacheCfg next = cfg;
  // Counters carry over by connector and model, not by position or TTL: the c1 wildcard moves from
  // index 0 to 1 and gets a new TTL, yet keeps its counters. The pair c1 and m3 is new and starts
  // from zero.
  next.models = {rule("c1", "m3", std::nullopt), rule("c1", std::nullopt, 9), rule("c1", "m2", std::nullopt)};
  CacheSettings t = build_reload_tables(next, &s.rules);
  EXPECT_EQ(t.rules[0].counters->hits.load(), 0u);
  EXPECT_EQ(t.rules[1].counters, s.rules[0].counters);  // first match, not rule 3
  EXPECT_EQ(t.rules[2].counters, s.rules[1].counters);

  auto env = injection_env(cfg);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].connector, "c9");
  EXPECT_EQ(env[0].entries, (std::vector<std::pair<std::string, std::string>>{
                                {"ZELM_CACHE_INJECTION_POINTS", "system,tools"}, {"ZELM_CACHE_INJECTION_TTL", "5m"}}));
  // An empty point list still produces the variable with an empty value, whereas an absent TTL
  // produces no variable.
  EXPECT_EQ(env[1].entries, (std::vector<std::pair<std::string, std::string>>{{"ZELM_CACHE_INJECTION_POINTS", ""}}));
}

TEST_F(ResponseCacheTest, ProviderTokensAndInitialisedLine) {
  auto cache = make();
  record_provider_tokens(*cache, "c1", 10, 0);
  record_provider_tokens(*cache, "c1", 0, 3);
  record_provider_tokens(*cache, "c1", 0, 0);
  EXPECT_EQ(cache->counters().provider_read_tokens.load(), 10u);
  EXPECT_EQ(cache->counters().provider_write_tokens.load(), 3u);
  EXPECT_EQ(metrics_->provider_cache_tokens.get({"c1", metrics::ProviderCacheKind::Read}).value(), 10u);
  EXPECT_EQ(metrics_->provider_cache_tokens.get({"c1", metrics::ProviderCacheKind::Write}).value(), 3u);
  LogCapture logs;
  log_initialised(*cache);
  // One rule comes from enabled_cfg; the byte limit, 256 MiB, is the config default, as the helper
  // does not set it.
  EXPECT_EQ(logs.count("\"message\":\"response cache initialised\",\"enabled\":true,\"rules\":1,\"max_bytes\":268435456"),
            1u);
}

}  // namespace
}  // namespace zelm::pipeline::cache
