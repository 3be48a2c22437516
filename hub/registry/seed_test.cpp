/*
 * Tests the seed bottom up: literal inputs to its pure helpers, then configured_rows on in-memory
 * configuration, then whole syncs against a real store. The store tests share the SeedStore
 * fixture, whose configuration vectors stand for the configuration file. A test syncs, edits those
 * vectors or the stored rows, and syncs again, so each expected report depends on the rows and
 * marker the earlier steps left. The last test is separate and checks how the refresh interval is
 * parsed.
 */
#include "hub/registry/seed.h"

#include <gtest/gtest.h>

#include "hub/registry/refresh.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::registry::seed {
namespace {

// Sets no model, which lets ConfiguredRows check that the row's model falls back to the connector
// id.
config::ProxyConnectorCfg proxy(std::string id, std::string url, config::StringMap headers = {}) {
  config::ProxyConnectorCfg c;
  c.id = std::move(id);
  c.upstream_url = std::move(url);
  c.upstream_headers = std::move(headers);
  c.wire_format = config::ConnectorWireFormat::OpenAi;
  return c;
}

TEST(Seed, UrlsHostsAndHeaders) {
  // The port belongs to the origin, a missing path gives an empty rest rather than "/", and a
  // query directly after the host starts the rest. A URL without a scheme is still split at its
  // first "/".
  EXPECT_EQ(url_host("http://10.0.0.5:8000/v1/chat/completions"),
            (std::pair<std::string, std::string>{"http://10.0.0.5:8000", "/v1/chat/completions"}));
  EXPECT_EQ(url_host("https://h"), (std::pair<std::string, std::string>{"https://h", ""}));
  EXPECT_EQ(url_host("https://h?x=1"), (std::pair<std::string, std::string>{"https://h", "?x=1"}));
  EXPECT_EQ(url_host("h/p?q"), (std::pair<std::string, std::string>{"h", "/p?q"}));
  struct Kind {
    const char* host;
    BackendKind kind;
  };
  // Matching ignores case and accepts a name inside a longer host. The Azure host also contains
  // "openai", yet must come out as Foundry.
  for (const Kind& k : {Kind{"x.openai.azure.com", BackendKind::Foundry}, Kind{"API.OPENAI.COM", BackendKind::OpenAi},
                        Kind{"my-bedrock-proxy", BackendKind::Bedrock}, Kind{"gpu:11434", BackendKind::Ollama},
                        Kind{"api.anthropic.com", BackendKind::Anthropic}, Kind{"example.org", BackendKind::Generic}}) {
    EXPECT_EQ(classify_host(k.host), k.kind) << k.host;
  }
  EXPECT_EQ(env_reference("$A_1"), std::optional<std::string>("A_1"));
  // The whole text must be the reference: a leading digit, braces, an empty name, a missing "$"
  // and a trailing "-B" each give no name.
  for (const char* no : {"$1A", "${A}", "$", "A", "$A-B"}) EXPECT_EQ(env_reference(no), std::nullopt) << no;

  struct Case {
    config::StringMap headers;
    AuthScheme auth;
    TextMap rest;
  };
  // Only a reference becomes auth. A literal bearer value, or a bare "$K" under Authorization,
  // stays an ordinary header. Of two headers holding references, a-key is taken although b-key is
  // written first, and b-key stays in the rest with its "$B" text.
  const Case cases[] = {
      {{{"Authorization", "Bearer $K"}, {"X-A", "1"}}, BearerAuth{"K"}, {{"X-A", "1"}}},
      {{{"authorization", "Bearer literal"}}, NoAuth{}, {{"authorization", "Bearer literal"}}},
      {{{"Authorization", "$K"}}, NoAuth{}, {{"Authorization", "$K"}}},
      {{{"b-key", "$B"}, {"a-key", "$A"}}, ApiKeyHeader{"a-key", "A"}, {{"b-key", "$B"}}},
      {{{"x", "$1"}, {"y", "${Y}"}}, NoAuth{}, {{"x", "$1"}, {"y", "${Y}"}}},
  };
  for (const Case& c : cases) {
    auto [auth, rest] = headers_from_config(c.headers);
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Seed, ConfiguredRows) {
  // a and b agree in origin and credential, c differs only in credential, and d has no path and a
  // host in mixed case.
  std::vector<config::ProxyConnectorCfg> proxies = {
      proxy("a", "https://api.openai.com/v1/chat/completions", {{"Authorization", "Bearer $K1"}}),
      proxy("b", "https://api.openai.com/v1/chat/completions", {{"Authorization", "Bearer $K1"}}),
      proxy("c", "https://api.openai.com/v1/chat/completions", {{"Authorization", "Bearer $K2"}}),
      proxy("d", "http://Api.Example:8443"),
  };
  // No proxy entry has the id "w"; its connector comes from the auth and env entries below.
  std::vector<config::ModelAliasCfg> models = {{"fast", "a"}, {"w-alias", "w"}};
  std::vector<config::ConnectorAuthCfg> auth(1);
  auth[0].connector = "w";
  auth[0].provider = config::ConnectorAuthProvider::AwsSigv4;
  std::vector<config::ConnectorEnvCfg> env(1);
  env[0].connector = "w";
  env[0].env = {{"Z_URL", "https://z.example/x"}, {"A_URL", "http://a.example:9/p"}};
  PrincipalGrants principals{{"group:pro", {"b", "a", "b"}}, {"empty", {}}};
  ConfiguredRows rows = configured_rows(SeedInput{proxies, models, auth, env, principals}, 7);
  std::vector<std::string> backend_ids;
  for (const auto& b : rows.backends) backend_ids.push_back(b.id);
  // Five connectors give four backends. A known provider's host is named after the provider,
  // another host keeps its case with "." and ":" turned into "-", and the backend of w is "wasm-"
  // plus its connector id.
  EXPECT_EQ(backend_ids, (std::vector<std::string>{"openai", "openai-2", "Api-Example-8443", "wasm-w"}));
  EXPECT_EQ(rows.connectors[1].backend_id, "openai") << "same origin and credential share a backend";
  EXPECT_EQ(rows.connectors[0].aliases, std::vector<std::string>{"fast"});
  // The path of d is present but empty, not absent. compile_connector therefore appends nothing to
  // the base URL, where an absent path would add the dialect's default.
  EXPECT_EQ(rows.connectors[3].upstream_path, std::optional<std::string>(""));
  EXPECT_EQ(rows.connectors[0].model, "a");
  const Backend& wasm = rows.backends[3];
  EXPECT_EQ(wasm.kind, BackendKind::Bedrock);
  // A_URL supplies the base URL although Z_URL is written first, and its path "/p" is cut off.
  EXPECT_EQ(wasm.base_url, "http://a.example:9");
  EXPECT_EQ(rows.connectors[4].wire, "wasm");
  EXPECT_EQ(rows.connectors[4].aliases, std::vector<std::string>{"w-alias"});
  // Tiers follow the key order of PrincipalGrants, so "empty" comes before "group:pro". The grants
  // b, a, b come out sorted and without the repeat, and a principal without grants still gets a
  // tier.
  ASSERT_EQ(rows.tiers.size(), 2u);
  EXPECT_EQ(rows.tiers[1].name, "group:pro");
  EXPECT_EQ(rows.tiers[1].connectors, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rows.tiers[0].connectors.empty());
}

TEST(Seed, RepeatedNamesCountFromTwo) {
  const std::string openai = "https://api.openai.com/v1/chat/completions";
  struct Case {
    std::string name;
    std::vector<config::ProxyConnectorCfg> proxies;
    std::vector<std::string> backends;
  };
  // In the second case the host "openai:2" itself turns into "openai-2", so the second credential
  // on the OpenAI host has to move on to 3.
  const Case cases[] = {
      {"three credentials",
       {proxy("a", openai, {{"Authorization", "Bearer $K1"}}), proxy("b", openai, {{"Authorization", "Bearer $K2"}}),
        proxy("c", openai, {{"Authorization", "Bearer $K3"}})},
       {"openai", "openai-2", "openai-3"}},
      // A generic host already named like the first suffix: the search
      // starts over and takes the next free number.
      {"suffix taken by a host",
       {proxy("a", openai, {{"Authorization", "Bearer $K1"}}), proxy("b", "http://openai:2/v1"),
        proxy("c", openai, {{"Authorization", "Bearer $K2"}})},
       {"openai", "openai-2", "openai-3"}},
  };
  const std::vector<config::ModelAliasCfg> no_models;
  const std::vector<config::ConnectorAuthCfg> no_auth;
  const std::vector<config::ConnectorEnvCfg> no_env;
  const PrincipalGrants no_principals;
  for (const Case& c : cases) {
    ConfiguredRows rows = configured_rows(SeedInput{c.proxies, no_models, no_auth, no_env, no_principals}, 7);
    std::vector<std::string> ids;
    for (const auto& b : rows.backends) ids.push_back(b.id);
    EXPECT_EQ(ids, c.backends) << c.name;
  }
}

// Runs each test once per store kind. GoogleTest builds a new fixture object for each run, so
// edits to the vectors don't reach the next test.
class SeedStore : public ::testing::TestWithParam<store::testing::Backend> {
 protected:
  void SetUp() override {
    auto made = store::testing::make_backend(GetParam(), scratch_);
    if (!made) {
      // Postgres is skipped only when no admin database URL is set; with one, a failed setup is a
      // test failure. After a skip or FAIL in SetUp the test body doesn't run, so it never sees a
      // null store_.
      if (GetParam() == store::testing::Backend::Postgres && !store::testing::admin_database_url()) GTEST_SKIP();
      FAIL() << made.error();
    }
    kv_ = *made;
    store_ = *RegistryStore::open(kv_);
  }
  RegistryResult<SyncReport> sync() {
    // SeedInput holds references to the fixture's vectors, so every call reads their present
    // contents.
    return sync_from_config(*store_, SeedInput{proxies_, models_, auth_, env_, principals_});
  }
  // Declared before kv_ and store_ because members are destroyed in reverse order: the fixture
  // lets go of both before the scratch resources go.
  store::testing::Scratch scratch_;
  std::shared_ptr<store::KvStore> kv_;
  std::shared_ptr<RegistryStore> store_;
  std::vector<config::ProxyConnectorCfg> proxies_ = {proxy("a", "https://api.openai.com/v1/chat/completions"),
                                                     proxy("b", "http://local:8000/v1/chat/completions")};
  std::vector<config::ModelAliasCfg> models_;
  std::vector<config::ConnectorAuthCfg> auth_;
  std::vector<config::ConnectorEnvCfg> env_;
  PrincipalGrants principals_{{"alice", {"a"}}};
};

TEST_P(SeedStore, FirstSecondAndChangedStarts) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error().text();
  // Five rows: two backends, two connectors and the tier of alice.
  EXPECT_EQ(*first, (SyncReport{.imported = true, .written = 5, .deleted = 0, .kept_admin = 0}));
  std::uint64_t v1 = store_->version();
  auto second = sync();
  ASSERT_TRUE(second);
  // Unchanged rows aren't written again, but the marker is, which is why the version still rises
  // and the marker counts two syncs.
  EXPECT_EQ(*second, (SyncReport{.imported = false, .written = 0, .deleted = 0, .kept_admin = 0}));
  EXPECT_GT(store_->version(), v1);
  auto marker = decode_seed_marker(**kv_->get(kMetaNs, kSeededKey));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->syncs, 2u);

  // An admin row of a configured id is kept; a dropped entry is removed.
  Connector admin = *(*store_->get_connector("a"));
  admin.source = "admin";
  admin.model = "pinned";
  ASSERT_TRUE(store_->update_connector(admin, admin.version));
  // Drops b from the configuration. No stored connector names its backend any more, so both rows
  // go, while the admin row a counts as kept.
  proxies_.pop_back();
  auto third = sync();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->kept_admin, 1u);
  EXPECT_EQ(third->deleted, 2u) << "connector b and its backend";
  EXPECT_EQ((*store_->get_connector("a"))->model, "pinned");
  EXPECT_FALSE(*store_->get_connector("b"));
}

TEST_P(SeedStore, KeepsABackendAnAdminConnectorStillUses) {
  ASSERT_TRUE(sync());
  Connector extra;
  extra.id = "mine";
  extra.backend_id = "local-8000";
  extra.model = "m";
  extra.wire = "openai-chat";
  extra.created_by = "op";
  ASSERT_TRUE(store_->create_connector(extra));
  proxies_.pop_back();
  auto report = sync();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->deleted, 1u) << "only connector b";
  EXPECT_TRUE(*store_->get_backend("local-8000"));
}

TEST_P(SeedStore, BadMarkerAndLongIdsFail) {
  // A marker that can't be decoded must fail the sync instead of passing for a first start. It is
  // removed again so that the next sync gets as far as the long id.
  ASSERT_TRUE(kv_->put(kMetaNs, kSeededKey, "{oops"));
  EXPECT_FALSE(sync());
  ASSERT_TRUE(kv_->remove(kMetaNs, kSeededKey));
  proxies_.push_back(proxy(std::string(600, 'x'), "http://h/p"));
  auto long_id = sync();
  // The key length limit belongs to the embedded store, so the failure and its text are expected
  // there only.
  if (GetParam() == store::testing::Backend::Embedded) {
    ASSERT_FALSE(long_id);
    EXPECT_NE(long_id.error().error().one_line().find("embedded store holds keys of at most"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(AllBackends, SeedStore,
                         ::testing::Values(store::testing::Backend::Memory, store::testing::Backend::Embedded,
                                           store::testing::Backend::Postgres),
                         [](const auto& info) { return store::testing::backend_name(info.param); });

TEST(Refresh, Interval) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
  };
  // Unset, empty, non-numeric, negative and overflowing values give the default of 5;
  // 18446744073709551616 is one more than 64 bits hold. Surrounding spaces and one leading "+" are
  // accepted, but a "+" without digits is not a number. Zero is a valid value and doesn't fall
  // back to 5.
  const Case cases[] = {{std::nullopt, 5}, {"", 5},     {"abc", 5},   {"-5", 5},  {"18446744073709551616", 5},
                        {" 30 ", 30},      {"+30", 30}, {"+0", 0},    {"0", 0},   {"+", 5}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[std::string(kRefreshVar)] = *c.value;
    EXPECT_EQ(refresh_interval(config::fixed_env(vars)), c.secs) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zelm::registry::seed
