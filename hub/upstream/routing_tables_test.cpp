/*
 * Checks the two table builders through their public functions, with fixed_env supplying the
 * variables in place of the process environment. Most cases build a registry from a few entries,
 * assert that the build succeeded, and then look into the map or one of the lists. The success
 * check comes first because the lines after it dereference the result.
 */
#include "hub/upstream/routing_tables.h"

#include <gtest/gtest.h>

namespace zelm::pipeline {
namespace {

using config::fixed_env;

// Fills in just the three fields the builder normalizes or sorts by; a test that needs others sets
// them on the returned value. The default upstream is never contacted, since building a registry
// only edits strings.
config::ProxyCfg proxy(std::string id, std::string prefix, std::string upstream = "http://127.0.0.1:9") {
  config::ProxyCfg cfg;
  cfg.id = std::move(id);
  cfg.prefix = std::move(prefix);
  cfg.upstream = std::move(upstream);
  return cfg;
}

TEST(FallbackChains, LaterNameReplacesEarlier) {
  // The second "main" must replace the list, not extend it, so {"c"} is expected and not {"a",
  // "b", "c"}. The chain without connectors still gets its own entry.
  auto chains = build_fallback_chains({{"main", {"a", "b"}}, {"other", {}}, {"main", {"c"}}});
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains.at("main"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(chains.at("other").empty());
}

TEST(PassthroughRegistry, PrefixAndUpstreamNormalized) {
  // Covers a missing slash, an empty prefix and a prefix that ends in a slash. The last one keeps
  // its ending: trailing slashes are cut from upstreams, not from prefixes, so the key is "/x/".
  auto built = build_passthrough_registry(
      {proxy("p1", "api", "http://u:1//"), proxy("p2", "", "http://v:2"), proxy("p3", "/x/", "http://w:3/base/")},
      fixed_env({}));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->routes.at("/api").upstream, "http://u:1");
  EXPECT_EQ(built->routes.at("/api").id, "p1");
  EXPECT_EQ(built->routes.at("/").upstream, "http://v:2");
  EXPECT_EQ(built->routes.at("/x/").upstream, "http://w:3/base");
}

TEST(PassthroughRegistry, DuplicatePrefixReplacesRouteButStaysListed) {
  // The two spellings "api" and "/api" collide only after normalization, which shows that the map
  // is keyed by the normalized form.
  auto built = build_passthrough_registry({proxy("first", "api"), proxy("second", "/api")}, fixed_env({}));
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->routes.size(), 1u);
  EXPECT_EQ(built->routes.at("/api").id, "second");
  EXPECT_EQ(built->prefixes, (std::vector<std::string>{"/api", "/api"}));
}

TEST(PassthroughRegistry, EveryEntryListedByIdOnce) {
  struct Case {
    std::vector<config::ProxyCfg> proxies;
    std::vector<std::string> ids;
  };
  // The second case pins byte order: "Alpha" sorts before "alpha" because upper-case letters have
  // smaller codes, and "mid" falls between "alpha" and "zeta".
  const Case cases[] = {
      {{proxy("second", "/v1"), proxy("first", "v1")}, {"first", "second"}},  // one prefix, two entries
      {{proxy("zeta", "/z"), proxy("Alpha", "/a"), proxy("mid", "/m"), proxy("alpha", "/b")},
       {"Alpha", "alpha", "mid", "zeta"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto built = build_passthrough_registry(c.proxies, fixed_env({}));
    ASSERT_TRUE(built.has_value());
    std::vector<std::string> ids;
    for (const auto& route : built->by_id) ids.push_back(route.id);
    EXPECT_EQ(ids, c.ids);
  }
  // The overridden entry "b" must keep its own upstream in the listing and not show the one of
  // "a", which took over "/v1" in the map. Sorting by id puts "a" at index 0 although it was
  // configured second.
  auto built = build_passthrough_registry({proxy("b", "v1", "http://b:1/"), proxy("a", "/v1", "http://a:2")},
                                          fixed_env({}));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->by_id.at(0).upstream, "http://a:2");
  EXPECT_EQ(built->by_id.at(1).prefix, "/v1");
  EXPECT_EQ(built->by_id.at(1).upstream, "http://b:1");
}

TEST(PassthroughRegistry, PrefixesLongestFirstStableAmongEqual) {
  // "/ab" and "/xy" have equal length and keep their configured order; the root prefix, one
  // character long, must come last or it would match ahead of the others.
  auto built = build_passthrough_registry(
      {proxy("a", "/a"), proxy("abc", "/abc"), proxy("ab", "/ab"), proxy("xy", "/xy"), proxy("root", "")},
      fixed_env({}));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->prefixes, (std::vector<std::string>{"/abc", "/ab", "/xy", "/a", "/"}));
}

TEST(PassthroughRegistry, Tokens) {
  // Five token states: absent stays absent, an empty or literal token is kept as written, and a
  // reference takes the variable's value. An empty variable counts as set, so "$EMPTY" gives an
  // empty token and no error.
  auto absent = proxy("absent", "/a");
  auto empty = proxy("empty", "/b");
  empty.token = "";
  auto literal = proxy("literal", "/c");
  literal.token = "sk-literal";
  auto from_env = proxy("env", "/d");
  from_env.token = "$UP_TOKEN";
  auto empty_env = proxy("empty-env", "/e");
  empty_env.token = "$EMPTY";
  auto built = build_passthrough_registry({absent, empty, literal, from_env, empty_env},
                                          fixed_env({{"UP_TOKEN", "sk-env"}, {"EMPTY", ""}}));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->routes.at("/a").token, std::nullopt);
  EXPECT_EQ(built->routes.at("/b").token, "");
  EXPECT_EQ(built->routes.at("/c").token, "sk-literal");
  EXPECT_EQ(built->routes.at("/d").token, "sk-env");
  EXPECT_EQ(built->routes.at("/e").token, "");
}

TEST(PassthroughRegistry, UnsetTokenVariableFails) {
  auto bad = proxy("openai", "/openai");
  bad.token = "$NOPE";
  auto built = build_passthrough_registry({bad}, fixed_env({}));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().one_line(), "proxy openai: token references $NOPE but it's not set");
}

TEST(PassthroughRegistry, OtherFieldsCopied) {
  auto p = proxy("p", "/p");
  p.zelm_auth = false;
  p.upstream_auth = config::ProxyUpstreamAuth::Inject;
  p.auth_header = "x-api-key";
  p.auth_format = "{token}";
  p.stream_response = true;
  p.backend = "local";
  auto built = build_passthrough_registry({p}, fixed_env({}));
  ASSERT_TRUE(built.has_value());
  const auto& r = built->routes.at("/p");
  EXPECT_FALSE(r.zelm_auth);
  EXPECT_EQ(r.upstream_auth, config::ProxyUpstreamAuth::Inject);
  EXPECT_EQ(r.auth_header, "x-api-key");
  EXPECT_EQ(r.auth_format, "{token}");
  EXPECT_TRUE(r.stream_response);
  EXPECT_EQ(r.backend, "local");
}

}  // namespace
}  // namespace zelm::pipeline
