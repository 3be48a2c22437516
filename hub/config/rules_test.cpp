/*
 * Checks the pure configuration rules against small hand-built values: which proxy entry a path
 * selects and what is forwarded, which cache rule and time to live govern a call, and which
 * compression target, size limit and coding a response gets. The table-driven tests run one
 * function over rows of inputs and expected results, so a new case is usually one more row.
 * Selection functions return pointers into their arguments, so the tests keep the vectors in named
 * variables while the results are examined. No test shares state with another, so their order does
 * not matter.
 */
#include "hub/config/rules.h"

#include <gtest/gtest.h>

namespace zelm::config {
namespace {

// Selection depends on the prefix alone and the tests compare ids, so one fixed upstream serves
// all entries; the remaining fields keep their defaults.
ProxyCfg proxy(std::string id, std::string prefix) {
  ProxyCfg p;
  p.id = std::move(id);
  p.prefix = std::move(prefix);
  p.upstream = "http://up";
  return p;
}

TEST(Rules, PrefixCoversAtSegmentBoundaries) {
  struct Row {
    const char* prefix;
    const char* path;
    bool covers;
  };
  // The rows sit close to the boundary: "/p" covers "/p/x" but not "/px", because the prefix must
  // end where a segment ends. "/p/" does not cover "/p", since that path lacks the prefix's own
  // last slash.
  const Row rows[] = {
      {"/p", "/p", true},          {"/p", "/p/x", true},   {"/p", "/px", false},
      {"/p", "/", false},          {"/p/", "/p/x", true},  {"/p/", "/p/", true},
      {"/p/", "/p", false},        {"/", "/", true},       {"/", "/anything/x", true},
      {"/openai", "/openaix", false}, {"/v1/x", "/v1/x/y", true}, {"/v1", "/v1/xy", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(prefix_covers(row.prefix, row.path), row.covers) << row.prefix << " " << row.path;
  }
}

TEST(Rules, SelectProxyLongestPrefixFirst) {
  // The catch-all "/" stands first on purpose: a search that took the first covering entry would
  // answer "root" for "/v1/x/y" instead of "v1x".
  const std::vector<ProxyCfg> proxies = {proxy("root", "/"), proxy("v1", "/v1"),
                                         proxy("v1x", "/v1/x"), proxy("openai", "/openai")};
  struct Row {
    const char* path;
    const char* id;  // nullptr: nothing selected
  };
  // "/v1/xy" falls back to "v1" because "/v1/x" ends inside the segment "xy".
  const Row rows[] = {
      {"/v1/x/y", "v1x"}, {"/v1/xy", "v1"}, {"/v1", "v1"}, {"/openaix", "root"},
      {"/openai/v1/chat?stream=1", "openai"}, {"", "root"}, {"/other", "root"},
  };
  for (const Row& row : rows) {
    const ProxyCfg* p = select_proxy(proxies, row.path);
    // Must be an ASSERT, since the next check dereferences the pointer.
    ASSERT_NE(p, nullptr) << row.path;
    EXPECT_EQ(p->id, row.id) << row.path;
  }
  // Of two entries with one prefix the later is in use.
  const std::vector<ProxyCfg> repeated = {proxy("first", "/v1"), proxy("root", "/"), proxy("second", "/v1")};
  // Both "/v1" entries tie on length, so position decides and index 2 beats index 0; "root"
  // between them is shorter and loses.
  EXPECT_EQ(select_proxy(repeated, "/v1/models")->id, "second");
  EXPECT_EQ(select_proxy(repeated, "/x")->id, "root");
  // Without a "/" entry there is no fallback, so a path no prefix covers gives nullptr.
  const std::vector<ProxyCfg> one = {proxy("openai", "/openai")};
  EXPECT_EQ(select_proxy(one, "/openaix"), nullptr);
  EXPECT_EQ(select_proxy(one, "/"), nullptr);
}

TEST(Rules, ForwardedPathKeepsItsSlash) {
  EXPECT_EQ(forwarded_path("/p", "/p/rest"), "/rest");
  EXPECT_EQ(forwarded_path("/p", "/p"), "");
  EXPECT_EQ(forwarded_path("/p/", "/p/rest"), "/rest");
  EXPECT_EQ(forwarded_path("/", "/v1/x"), "/v1/x");
  EXPECT_EQ(upstream_base("http://u//"), "http://u");
  // The base drops its slashes and the forwarded path keeps its own, so plain concatenation leaves
  // exactly one between them.
  EXPECT_EQ(std::string(upstream_base("http://u//")) + std::string(forwarded_path("/p", "/p/rest")),
            "http://u/rest");
}

CacheModelCfg rule(std::string connector, std::optional<std::string> model, CacheMode mode,
                   std::optional<std::uint64_t> ttl = std::nullopt) {
  CacheModelCfg r;
  r.connector = std::move(connector);
  r.model = std::move(model);
  r.mode = mode;
  r.ttl_s = ttl;
  return r;
}

TEST(Rules, CacheRuleSelection) {
  CacheCfg cache;
  cache.models = {rule("A", "M1", CacheMode::Always), rule("A", std::nullopt, CacheMode::OptIn),
                  rule("C", "M", CacheMode::Always)};
  struct Row {
    const char* connector;
    const char* model;
    int index;  // -1: not cached
  };
  // A call for "M2" falls back to index 1, the rule of "A" without a model, whereas "C" has no
  // such rule and "X" goes uncached. Lower-case "a" does not match "A".
  const Row rows[] = {{"A", "M1", 0}, {"A", "M2", 1}, {"A", "", 1},
                      {"B", "M1", -1}, {"C", "X", -1}, {"C", "M", 2}, {"a", "M1", -1}};
  for (const Row& row : rows) {
    const CacheModelCfg* r = select_cache_rule(cache, row.connector, row.model);
    if (row.index < 0) {
      EXPECT_EQ(r, nullptr) << row.connector << "/" << row.model;
    } else {
      // Compares addresses, so an equal copy of the rule would not pass.
      EXPECT_EQ(r, &cache.models[static_cast<std::size_t>(row.index)])
          << row.connector << "/" << row.model;
    }
  }
}

TEST(Rules, CacheTtl) {
  CacheCfg cache;  // default 300, max 86400
  struct Row {
    std::optional<std::uint64_t> rule_ttl;
    std::optional<std::uint64_t> requested;
    std::uint64_t expected;
  };
  // A rule's 100000 is cut to 86400. A request for 60 shortens the default 300, one for 600 cannot
  // lengthen it, and 0 from either side is raised to 1.
  const Row rows[] = {{100000, std::nullopt, 86400}, {0, std::nullopt, 1},
                      {std::nullopt, std::nullopt, 300}, {std::nullopt, 60, 60},
                      {std::nullopt, 600, 300}, {std::nullopt, 0, 1}};
  for (const Row& row : rows) {
    EXPECT_EQ(cache_ttl_seconds(cache, rule("A", std::nullopt, CacheMode::Always, row.rule_ttl),
                                row.requested),
              row.expected);
  }
}

TEST(Rules, CompressionTargets) {
  const std::vector<ProxyCfg> proxies = {proxy("oa", "/openai"), proxy("oav1", "/openai/v1")};
  EXPECT_EQ(compression_target(proxies, "/v1/infer/claude/x"), "claude");
  EXPECT_EQ(compression_target(proxies, "/v1/stream/ws"), "ws");
  EXPECT_EQ(compression_target(proxies, "/v1/infer/c?x=1"), "c");
  EXPECT_EQ(compression_target(proxies, "/openai/v1/chat"), "oav1");
  EXPECT_EQ(compression_target(proxies, "/openai/models"), "oa");
  EXPECT_EQ(compression_target(proxies, "/openaix"), std::nullopt);
  EXPECT_EQ(compression_target(proxies, "/v1/models"), std::nullopt);
}

TEST(Rules, ResponseCompressionWithOverrides) {
  CompressionCfg cfg;
  cfg.enabled = true;
  // The fields are target, enabled and min_size; "big" raises its limit to 1048576 bytes.
  cfg.overrides = {{"off", false, std::nullopt}, {"big", true, 1 << 20}};
  EXPECT_EQ(response_compression(cfg, std::nullopt).allowed, true);
  EXPECT_EQ(response_compression(cfg, std::nullopt).min_size, 1024u);
  EXPECT_FALSE(response_compression(cfg, "off").allowed);
  EXPECT_EQ(response_compression(cfg, "big").min_size, 1u << 20);
  EXPECT_EQ(response_compression(cfg, "other").min_size, 1024u);
  // The section's switch outranks an override: "big" is enabled and still refused.
  cfg.compress_responses = false;
  EXPECT_FALSE(response_compression(cfg, "big").allowed);
  cfg.compress_responses = true;
  cfg.enabled = false;
  EXPECT_FALSE(response_compression(cfg, std::nullopt).allowed);
}

TEST(Rules, ChooseCoding) {
  using A = CompressionAlgorithm;
  const std::vector<A> all = {A::Zstd, A::Gzip, A::Br};
  // gzip is listed first, yet br wins at equal weight, so the configured order is no preference.
  const std::vector<A> gzip_br = {A::Gzip, A::Br};
  const std::vector<A> deflate_gzip = {A::Deflate, A::Gzip};
  struct Row {
    const std::vector<A>* algorithms;
    const char* header;
    std::optional<A> expected;
  };
  // With "*, zstd;q=0" the named entry removes zstd from what "*" allows, leaving br ahead of
  // gzip. A weight that is not a number, or is above 1, drops its entry.
  const Row rows[] = {
      {&gzip_br, "gzip, br", A::Br},
      {&all, "gzip, br, zstd", A::Zstd},
      {&all, "gzip;q=1.0, br;q=0.5", A::Gzip},
      {&all, "GZIP", A::Gzip},
      {&all, "x-gzip", A::Gzip},
      {&all, "*", A::Zstd},
      {&all, "*;q=0.5, gzip", A::Gzip},
      {&all, "*, zstd;q=0", A::Br},
      {&all, "identity", std::nullopt},
      {&all, "", std::nullopt},
      {&all, "gzip;q=0", std::nullopt},
      {&all, "gzip;q=bogus", std::nullopt},
      {&all, "gzip;q=1.5", std::nullopt},
      {&all, " br ; q=0.8 , gzip ; q=0.9", A::Gzip},
      {&deflate_gzip, "deflate, gzip", A::Gzip},
      {&deflate_gzip, "deflate", A::Deflate},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choose_coding(*row.algorithms, row.header), row.expected) << row.header;
  }
  EXPECT_EQ(choose_coding({}, "gzip, br"), std::nullopt);
}

}  // namespace
}  // namespace zelm::config
