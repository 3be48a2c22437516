/*
 * Checks how registry rows and configuration entries turn into a compiled snapshot, and how auth
 * settings turn into headers and secret lookups. Rows are built in memory by small helpers and
 * handed straight to `compile` or `compile_connector`, so no store is involved. The expected URLs,
 * alias maps and error texts are spelled out in full, which pins precedence, ordering and wording
 * together. The last test calls the auth helpers directly, without a snapshot.
 */
#include "hub/registry/snapshot.h"

#include <gtest/gtest.h>

#include "hub/registry/auth.h"

namespace zelm::registry {
namespace {

Backend backend(std::string id, AuthScheme auth = NoAuth{}, BackendKind kind = BackendKind::OpenAi) {
  Backend b;
  b.id = std::move(id);
  b.kind = kind;
  b.base_url = "http://up//";
  b.auth = std::move(auth);
  b.created_by = "p";
  return b;
}

Connector row(std::string id, std::string backend_id, std::string wire = std::string(kWireOpenAiChat)) {
  Connector c;
  c.id = std::move(id);
  c.backend_id = std::move(backend_id);
  c.model = "m";
  c.wire = std::move(wire);
  c.created_by = "p";
  return c;
}

config::ProxyConnectorCfg configured(std::string id) {
  config::ProxyConnectorCfg c;
  c.id = std::move(id);
  c.upstream_url = "http://configured/v1/x";
  return c;
}

// Joins id and URL in list order, so a single vector comparison checks membership, order and
// target together.
std::vector<std::string> ids(const CompiledSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& c : s.proxy_connectors) out.push_back(c.id + "=" + c.upstream_url);
  return out;
}

// `c1` has no row and stays as configured, while `a` keeps its second place but takes the row's
// URL. `gone` has a disabled row, which removes the configured entry instead of uncovering it. `w`
// is a wasm row, so it leaves the proxy list, and its missing backend does not fail the compile.
// `x` drops out because its backend is disabled, and `z`, which has no configured entry, comes
// last.
TEST(Snapshot, RowsReplaceConfiguredEntriesInPlace) {
  RegistryRows rows;
  rows.backends["b"] = backend("b");
  rows.backends["off"] = backend("off");
  rows.backends["off"].enabled = false;
  rows.connectors["a"] = row("a", "b");
  rows.connectors["gone"] = row("gone", "b");
  rows.connectors["gone"].enabled = false;
  rows.connectors["w"] = row("w", "missing", std::string(kWireWasm));
  rows.connectors["x"] = row("x", "off");
  rows.connectors["z"] = row("z", "b", std::string(kWireAnthropic));
  rows.connectors["z"].upstream_path = "/custom";
  std::vector<config::ProxyConnectorCfg> cfg = {configured("c1"), configured("a"), configured("gone"), configured("w")};
  auto s = compile(rows, cfg, {}, {});
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"c1=http://configured/v1/x", "a=http://up/v1/chat/completions",
                                               "z=http://up/custom"}));
  // The first two counts are of rows, disabled ones included (2 backends, 5 connectors); the third
  // is of the entries that reached the proxy list.
  EXPECT_EQ(s->counts.backends, 2u);
  EXPECT_EQ(s->counts.connectors, 5u);
  EXPECT_EQ(s->counts.proxy_connectors, 3u);
}

TEST(Snapshot, ConnectorCompileRules) {
  RowMap<Backend> backends;
  backends["foundry"] = backend("foundry", NoAuth{}, BackendKind::Foundry);
  backends["oauth"] = backend("oauth", OAuth2ClientCredentials{"t", "i", "s"});
  backends["bearer"] = backend("bearer", BearerAuth{"KEY"});
  backends["bearer"].extra_headers = {{"Authorization", "backend"}, {"X-B", "1"}};
  struct Case {
    const char* name;
    Connector row;
    std::string error;  // empty: compiles
    std::string url;
  };
  Connector deployed = row("d", "foundry");
  deployed.deployment = "dep";
  // No deployment is set here, so the deployment segment of the URL falls back to `m`.
  Connector by_model = row("m", "foundry");
  const Case cases[] = {
      {"missing backend", row("c", "nope"), "connector c names missing backend nope", ""},
      {"no static form", row("c", "oauth"), "connector c on backend oauth: auth scheme has no static header form", ""},
      {"unknown wire", row("c", "bearer", "grpc"), "connector c: unknown wire codec grpc", ""},
      {"foundry deployment", deployed, "",
       "http://up/openai/deployments/dep/chat/completions?api-version=2025-04-01-preview"},
      {"foundry model", by_model, "", "http://up/openai/deployments/m/chat/completions?api-version=2025-04-01-preview"},
  };
  for (const Case& c : cases) {
    auto compiled = compile_connector(c.row, backends, {});
    if (!c.error.empty()) {
      // The assertion ends the test at once, because the next line reads an error that a
      // successful result does not hold.
      ASSERT_FALSE(compiled) << c.name;
      EXPECT_EQ(compiled.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(compiled) << c.name;
    EXPECT_EQ(std::get<config::ProxyConnectorCfg>(*compiled).upstream_url, c.url) << c.name;
  }
  Connector headed = row("h", "bearer");
  // Three sources offer `Authorization`: the bearer auth, the backend's extra headers and the
  // connector. The connector's value wins, and `X-B` survives because nothing overrides it.
  headed.headers = {{"Authorization", "connector"}};
  auto compiled = compile_connector(headed, backends, {});
  ASSERT_TRUE(compiled);
  const auto& cfg = std::get<config::ProxyConnectorCfg>(*compiled);
  EXPECT_EQ(cfg.upstream_headers, (config::StringMap{{"Authorization", "connector"}, {"X-B", "1"}}));
}

// An admin row may name the variable its backend's auth uses and is refused the others tried here,
// with the same text as for an unset variable. `$1 and $` compiles because neither dollar sign
// starts a variable name.
TEST(Snapshot, AdminRowsNameOnlyTheirOwnCredential) {
  RowMap<Backend> backends;
  backends["b"] = backend("b", BearerAuth{"UPSTREAM_KEY"});
  struct Case {
    std::string header_value;
    std::string error;
  };
  const Case cases[] = {
      {"$UPSTREAM_KEY", ""},
      {"$ZELM_MASTER", "proxy connector c: header X-K: references $ZELM_MASTER but it's not set"},
      {"$AWS_SECRET_ACCESS_KEY", "proxy connector c: header X-K: references $AWS_SECRET_ACCESS_KEY but it's not set"},
      {"$DATABASE_URL_VAR", "proxy connector c: header X-K: references $DATABASE_URL_VAR but it's not set"},
      {"$OTHER", "proxy connector c: header X-K: references $OTHER but it's not set"},
      {"$1 and $", ""},
  };
  for (const Case& c : cases) {
    Connector admin = row("c", "b");
    admin.headers = {{"X-K", c.header_value}};
    auto compiled = compile_connector(admin, backends, {"DATABASE_URL_VAR"});
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so `error()` is not read on a
      // successful result.
      EXPECT_TRUE(compiled) << c.header_value << ": " << compiled.error().one_line();
    } else {
      ASSERT_FALSE(compiled) << c.header_value;
      EXPECT_EQ(compiled.error().one_line(), c.error);
    }
    // The same row marked as coming from configuration compiles for every case, so the restriction
    // depends on `source` alone.
    admin.source = std::string(kSourceToml);
    EXPECT_TRUE(compile_connector(admin, backends, {"DATABASE_URL_VAR"})) << "configuration rows keep the wide rule";
  }
}

// The configured `fast` wins over the alias of row `b`, and of the two configured `m` entries the
// later one wins. Both rows claim `x`, which goes to `a`. Row `b` is disabled, yet its alias
// `quick` is kept.
TEST(Snapshot, AliasesAndOverlay) {
  RegistryRows rows;
  rows.backends["b"] = backend("b");
  rows.connectors["a"] = row("a", "b");
  rows.connectors["a"].aliases = {"x", "x2"};
  rows.connectors["b"] = row("b", "b");
  rows.connectors["b"].aliases = {"fast", "quick", "x"};
  rows.connectors["b"].enabled = false;
  rows.tiers["group:pro"] = Tier{"group:pro", {"a", "a", "b"}, 1, "admin"};
  rows.tiers["seeded"] = Tier{"seeded", {"a"}, 1, "toml"};
  std::vector<config::ModelAliasCfg> models = {{"fast", "a"}, {"m", "a"}, {"m", "b"}};
  auto s = compile(rows, {}, models, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aliases, (AliasMap{{"fast", "a"}, {"m", "b"}, {"quick", "b"}, {"x", "a"}, {"x2", "a"}}));
  // The repeated `a` collapses to one entry, and the tier whose source is `toml` stays out of the
  // overlay.
  EXPECT_EQ(s->overlay_tiers, (OverlayTiers{{"group:pro", {"a", "b"}}}));
  EXPECT_EQ(s->counts.overlay_tiers, 1u);
  // A different number in each field exposes swapped fields, and sorted keys make the text
  // comparable.
  EXPECT_EQ(json::to_string(counts_to_json({1, 2, 3, 4, 5, 6}), {.sort_keys = true}),
            R"({"backends":1,"connectors":2,"manifests":5,"overlay_tiers":6,"proxy_connectors":4,"tiers":3})");
}

TEST(Auth, PlaceholdersAndExpansion) {
  auto db = secrets::parse_secret_ref("db://key");
  auto db2 = secrets::parse_secret_ref("db://key@2");
  ASSERT_TRUE(db && db2);
  std::string a = auth::secret_env_name(*db), b = auth::secret_env_name(*db2);
  // The prefix takes 14 characters, leaving 16 that tell references apart; pinning a version
  // (`@2`) must give another name.
  EXPECT_EQ(a.size(), 30u);
  EXPECT_TRUE(a.starts_with("__ZELM_SECRET_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(auth::static_auth_headers(BearerAuth{"V"}), (TextMap{{"Authorization", "Bearer $V"}}));
  EXPECT_EQ(auth::static_auth_headers(ApiKeyHeader{"api-key", "env://K"}), (TextMap{{"api-key", "$K"}}));
  EXPECT_TRUE(auth::static_auth_headers(SigV4Auth{"r", "s"}).empty());
  EXPECT_EQ(auth::secret_placeholder("bad://x"), "$bad://x");
  auto refs = auth::secret_refs(OAuth2ClientCredentials{"t", "ID", "SECRET"});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(std::get<secrets::SecretRef>(refs[0]).name, "ID");

  std::map<std::string, std::string> values{{"K", "v1"}, {"L", "v2"}};
  // One reference per value is expanded: `$K` becomes `v1`, while `$L` stays although `values`
  // holds it.
  EXPECT_EQ(auth::expand_header_secrets({{"A", "x $K $L"}}, values), Result<TextMap>(TextMap{{"A", "x v1 $L"}}));
  // A dollar sign at the end yields an empty name, hence the two adjacent spaces in the expected
  // message.
  auto empty = auth::expand_header_secrets({{"A", "end$"}}, values);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "secret_ref  did not resolve");

  auth::SecretEnv env;
  env.put_resolved("__ZELM_SECRET_x", "value");
  env.put_failed("__ZELM_SECRET_y", "secret_ref db://y: secret db://y not found");
  // The byte 0xFF cannot occur in UTF-8, and a variable holding it is reported as not set even
  // though it exists.
  auto process = config::fixed_env({{"SET", "p"}, {"BAD", std::string("\xff")}});
  EXPECT_EQ(auth::lookup_secret_var(env, "__ZELM_SECRET_x", process), Result<std::string>("value"));
  EXPECT_EQ(auth::lookup_secret_var(env, "__ZELM_SECRET_y", process).error().message(),
            "secret_ref db://y: secret db://y not found");
  EXPECT_EQ(auth::lookup_secret_var(env, "SET", process), Result<std::string>("p"));
  EXPECT_EQ(auth::lookup_secret_var(env, "BAD", process).error().message(), "references $BAD but it's not set");
}

}  // namespace
}  // namespace zelm::registry
