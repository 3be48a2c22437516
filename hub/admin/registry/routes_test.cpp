/*
 * Drives the registry and secrets admin handlers in process, with no listener or router between.
 * The fixture builds a hub state over memory stores and takes the route table from
 * main_listener_routes; call() then picks a route by method and pattern and runs its handler to
 * the end on a test loop. The tests compare statuses, exact JSON bodies, stored rows and audit
 * messages, so a change of wording or member order in an answer shows up here. Calls within one
 * test share the stores, so their order matters: versions, references and audit indexes build on
 * the calls before.
 */
#include "hub/admin/registry/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "hub/admin/test_support.h"
#include "hub/admin/registry/secret_routes.h"
#include "hub/secrets/db_provider.h"
#include "hub/secrets/env_provider.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/testing/loop.h"
#include "net/testing/fake_upstream.h"

namespace zelm::registry::admin {
namespace {

using zelm::admin::testing::request;

// A memory store whose scans can be made to fail once the next conditional
// batch has committed: a write that lands and a reinstall that cannot read.
class ScanBreakingKv final : public store::KvStore {
 public:
  // The inner store is shared with the fixture, which can thus read the rows even while scans
  // through this wrapper fail.
  explicit ScanBreakingKv(std::shared_ptr<store::KvStore> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "ScanBreakingKv"; }
  store::StoreResult<void> ensure_namespace(std::string_view ns) override {
    return inner_->ensure_namespace(ns);
  }
  store::StoreResult<std::optional<store::Bytes>> get(std::string_view ns,
                                                      std::string_view key) override {
    return inner_->get(ns, key);
  }
  store::StoreResult<void> put(std::string_view ns, std::string_view key,
                               std::string_view value) override {
    return inner_->put(ns, key, value);
  }
  store::StoreResult<bool> remove(std::string_view ns, std::string_view key) override {
    return inner_->remove(ns, key);
  }
  store::StoreResult<std::vector<store::KvPair>> scan(std::string_view ns) override {
    // Scans alone look at the flag. Lookups and writes still pass through, so a write can land
    // while the reinstall that follows it cannot read. The flag stays up until a test clears it.
    if (broken)
      return std::unexpected(
          store::store_error(store::StoreErrorCode::Backend, "scan", "injected failure"));
    return inner_->scan(ns);
  }
  store::StoreResult<void> put_batch(std::span<const store::KvEntry> entries) override {
    return inner_->put_batch(entries);
  }
  store::StoreResult<bool> put_batch_if(std::span<const store::KvExpect> expect,
                                        std::span<const store::KvEntry> entries) override {
    // The inner batch runs first, and the flag goes up only if the call succeeded and also
    // returned true. A batch that returns false or an error leaves scans working.
    auto done = inner_->put_batch_if(expect, entries);
    if (done && *done && break_after_write) broken = true;
    return done;
  }
  // Both flags are atomic because the handlers run store work on a blocking pool while the test
  // thread sets and clears them.
  std::atomic<bool> break_after_write{false};
  std::atomic<bool> broken{false};

 private:
  std::shared_ptr<store::KvStore> inner_;
};

// A fixed key for the db secret provider. No test compares sealed bytes, so any constant would do
// as long as the provider keeps the same one throughout a test.
secrets::MasterKey test_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(3);
  return secrets::MasterKey(bytes);
}

// One whole hub for each test: gtest builds a new fixture object every time, so rows, versions and
// audit messages start from nothing and tests can count on exact numbers such as version 1.
class RegistryAdmin : public zelm::admin::testing::HubFixture {
 protected:
  void SetUp() override {
    // The base goes first, since state_, pool_ and the key helper used below belong to it.
    HubFixture::SetUp();
    mem_ = store::make_memory_store();
    kv_ = std::make_shared<ScanBreakingKv>(mem_);
    // The store is opened through the wrapper, not on mem_, so that registry reads meet the
    // failure switch. It is still off at this point and the opening can scan.
    auto opened = RegistryStore::open(kv_);
    ASSERT_TRUE(opened);
    auto reg = placeholder_state();
    reg->store = *opened;
    // As the start-up fills it: a variable the configuration file reads.
    reg->internal_variables.insert("REGADMIN_CONFIG_TOKEN");
    // The registry state is held by shared pointer. A later change made through state_.registry,
    // such as the http client in the probe test, is therefore seen through every copy of the hub
    // state.
    state_.registry = reg;
    state_.egress = std::make_shared<const pipeline::egress::EgressState>(
        pipeline::egress::build_state({"127.0.0.1", "h", "t"}));
    // Secrets get a memory store of their own. Broken scans do not touch it, and dump() does not
    // show it, so tests ask the provider when they need to know whether a secret changed.
    auto secret_kv = store::make_memory_store();
    ASSERT_TRUE(secret_kv->ensure_namespace("secrets"));
    // The listing test expects env before db. There is no provider for asm, and the no_provider
    // case depends on that.
    std::vector<std::shared_ptr<secrets::SecretProvider>> providers{
        secrets::make_env_provider(), secrets::make_db_provider(secret_kv, test_key(), pool_)};
    state_.secrets = std::make_shared<const secrets::Secrets>(std::move(providers), 60);
    auto client = net::HttpClient::create(loop_.executor());
    ASSERT_TRUE(client);
    state_.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(
        pipeline::proxy::ProxyRegistry{{}, std::move(*client), nullptr});
    state_.model_aliases =
        std::make_shared<runtime::Swappable<AliasMap>>(std::make_shared<const AliasMap>());
    // Taken after all the fields above are set, so the handlers are made from a complete state.
    routes_ = main_listener_routes(state_);
    // Two separate roles: writer_ makes changes and reader_ reads listings. Neither stands in for
    // the other; a listing asked for with writer_ answers 403.
    writer_ = key_for("writer");
    reader_ = key_for("reader");
    ::setenv("REGADMIN_TEST_KEY", "sk-test", 1);
    ::setenv("REGADMIN_CONFIG_TOKEN", "sk-config", 1);
  }
  void TearDown() override {
    // The handlers and the proxy registry go before the base does. The proxy registry holds a
    // client made on the executor of loop_, and loop_ is a member of this class, destroyed before
    // the base that owns state_. Without the reset the client would outlive its loop.
    routes_.clear();
    state_.proxy_registry.reset();
    HubFixture::TearDown();
  }

  // One admin request, written as an aggregate: method, pattern, captures, body, query, If-Match.
  // Trailing fields have defaults, so a test stops at the last one it needs and gives empty values
  // for those it skips.
  struct Call {
    std::string method;
    std::string pattern;
    // What a router would have cut out of the path, for example {"id", "b1"} for the pattern
    // /admin/registry/backends/{id}.
    std::map<std::string, std::string, std::less<>> captures = {};
    std::string body = {};
    std::string query = {};
    std::optional<std::string> if_match = std::nullopt;
  };
  // Finds the route by comparing the pattern as text, then blocks until its handler has answered.
  // The request path is the pattern itself, with {id} still in it, so the handler's ids come from
  // the captures. Without a key the call is made with writer_.
  net::Response call(const Call& c, std::optional<std::string> key = std::nullopt) {
    for (const auto& route : routes_) {
      if (route.method != c.method || route.path != c.pattern) continue;
      std::string path = c.pattern;
      ingress::RouteRequest r =
          request(c.method, path, c.body, key ? key : std::optional<std::string>(writer_));
      r.captures = c.captures;
      r.request.query = c.query;
      // No value means no header at all, which differs from an empty one. The case where a PUT
      // lacks If-Match relies on this.
      if (c.if_match) r.request.headers.add("If-Match", *c.if_match);
      return loop_.run(route.handler(std::move(r)));
    }
    // A mistyped pattern marks the test as failed and returns a default response, so the caller's
    // own checks still run.
    ADD_FAILURE() << "no route " << c.method << " " << c.pattern;
    return {};
  }
  RegistryStore& store() { return *state_.registry->store; }

  // A body that passes the checks: the host is on the allow-list and SetUp sets the variable it
  // names. The base_url ends in a slash on purpose, see the first test. Doubled braces are literal
  // braces to fmt, and extra follows the auth member, so it must begin with its own comma.
  static std::string backend_body(std::string_view id, std::string_view extra = "") {
    return fmt::format(
        R"({{"id":"{}","kind":"openai","base_url":"http://127.0.0.1:9/","auth":{{"scheme":"bearer","secret_ref":"env://REGADMIN_TEST_KEY"}}{}}})",
        id, extra);
  }
  // The backend it names must already exist, or the create is refused with "backend ... not
  // found". Tests therefore create b1 first.
  static std::string connector_body(std::string_view id, std::string_view backend = "b1") {
    return fmt::format(R"({{"id":"{}","backend_id":"{}","model":"m1","wire":"openai-chat"}})", id,
                       backend);
  }
  // Every stored row of the registry, for "nothing changed" checks.
  std::string dump() {
    // Reads mem_ rather than kv_, so the result does not depend on the failure switch. One line
    // for each row, in scan order, makes two dumps comparable as plain strings.
    std::string out;
    for (auto ns : {kBackendsNs, kConnectorsNs, kTiersNs, kMetaNs}) {
      auto rows = mem_->scan(ns);
      if (!rows) return "scan failed";
      for (const auto& [k, v] : *rows) out += std::string(ns) + "/" + k + "=" + v + "\n";
    }
    return out;
  }

  // Runs the handlers' coroutines. It also owns the executor that the http clients are made on, so
  // those clients must be gone before it is.
  pipeline::testing::Loop loop_;
  // The bare store beneath kv_, kept for reading rows past the switch.
  std::shared_ptr<store::MemKv> mem_;
  // The store the registry uses; tests arm and clear its flags.
  std::shared_ptr<ScanBreakingKv> kv_;
  ingress::SuppliedRoutes routes_;
  std::string writer_;
  std::string reader_;
};

// Takes one backend and one connector from create to hard delete. Each step needs the version and
// references left by the one before it, and the audit indexes at the end count from the very first
// call.
TEST_F(RegistryAdmin, BackendAndConnectorLifecycle) {
  auto created = call({"POST", "/admin/registry/backends", {}, backend_body("b1")});
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_TRUE(created.body.starts_with(R"({"backend":{"auth":)")) << created.body;
  EXPECT_NE(created.body.find(R"("base_url":"http://127.0.0.1:9")"), std::string::npos);
  EXPECT_NE(created.body.find(R"("version":1)"), std::string::npos);
  // A duplicate id passes the request checks and is refused inside the audited change, which is
  // why it leaves an attempt and a refused message, checked below as messages 2 and 3.
  auto again = call({"POST", "/admin/registry/backends", {}, backend_body("b1")});
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"exists","message":"backend b1 already exists"})");

  auto conn = call({"POST", "/admin/registry/connectors", {}, connector_body("c1")});
  ASSERT_EQ(conn.status, 201u) << conn.body;
  // No reload is asked for: the connector shows up in the snapshot because the write itself
  // reinstalls it.
  auto snapshot = call({"GET", "/admin/registry/snapshot"}, reader_);
  EXPECT_NE(snapshot.body.find(R"("proxy_connectors":["c1"])"), std::string::npos) << snapshot.body;

  // If-Match carries the version the caller last saw. The row is at 1, so the first PUT succeeds
  // and moves it to 2. The same PUT sent again still says 1 and gets a conflict that names the
  // current version.
  auto updated =
      call({"PUT", "/admin/registry/backends/{id}", {{"id", "b1"}}, backend_body("b1"), "", "1"});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_NE(updated.body.find(R"("version":2)"), std::string::npos);
  auto stale =
      call({"PUT", "/admin/registry/backends/{id}", {{"id", "b1"}}, backend_body("b1"), "", "1"});
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(
      stale.body,
      R"({"current_version":2,"error":"version_conflict","message":"backend b1 is at version 2, not 1"})");
  // Ids are compared with case: B1 is not b1. The version sent is the right one, so the id is the
  // only thing wrong.
  auto mismatch =
      call({"PUT", "/admin/registry/backends/{id}", {{"id", "b1"}}, backend_body("B1"), "", "2"});
  EXPECT_EQ(mismatch.body, R"({"error":"invalid","message":"body id does not match the path"})");

  // A hard delete would leave c1 pointing at nothing, so it is refused and the answer lists the
  // connectors in the way.
  auto referenced =
      call({"DELETE", "/admin/registry/backends/{id}", {{"id", "b1"}}, "", "hard=true"});
  EXPECT_EQ(referenced.status, 409u);
  EXPECT_EQ(
      referenced.body,
      R"({"error":"referenced","message":"backend b1 is referenced by connectors: c1","referenced_by":["c1"]})");
  // Without hard=true a delete only switches the connector off: the row stays readable with
  // enabled false.
  auto disabled = call({"DELETE", "/admin/registry/connectors/{id}", {{"id", "c1"}}});
  ASSERT_EQ(disabled.status, 200u) << disabled.body;
  EXPECT_TRUE(disabled.body.starts_with(R"({"hard":false,"id":"c1","snapshot":{"counts":)"))
      << disabled.body;
  EXPECT_FALSE((*store().get_connector("c1"))->enabled);
  // The connector has to go first. While its row exists, even disabled, the backend's hard delete
  // could still find a reference.
  ASSERT_EQ(
      call({"DELETE", "/admin/registry/connectors/{id}", {{"id", "c1"}}, "", "hard=true"}).status,
      200u);
  ASSERT_EQ(
      call({"DELETE", "/admin/registry/backends/{id}", {{"id", "b1"}}, "", "hard=true"}).status,
      200u);
  EXPECT_FALSE(*store().get_backend("b1"));
  // A delete does not answer a 200-character id as invalid; it gets the same 404 as a row that
  // does not exist.
  auto gone = call({"DELETE", "/admin/registry/backends/{id}", {{"id", std::string(200, 'x')}}});
  EXPECT_EQ(gone.status, 404u);

  // Messages come in pairs, an attempt before the change and an outcome after it. Indexes 0 and 1
  // belong to the first create, 2 and 3 to the refused duplicate.
  auto messages = audit_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages[0].starts_with("admin.registry.backend.create.attempt {\"after\":"))
      << messages[0];
  EXPECT_NE(messages[0].find(R"("before":null,"id":"b1"})"), std::string::npos) << messages[0];
  EXPECT_TRUE(messages[1].starts_with("admin.registry.backend.create.success {\"detail\":"))
      << messages[1];
  EXPECT_TRUE(messages[1].ends_with(R"(,"status":201})")) << messages[1];
  EXPECT_TRUE(messages[3].starts_with("admin.registry.backend.create.refused ")) << messages[3];
  EXPECT_TRUE(messages[3].ends_with(R"("status":409})")) << messages[3];
}

// Each request in the table must be turned away before an audited change begins. Equal message
// counts before and after the loop show that no attempt was recorded.
TEST_F(RegistryAdmin, ChecksRefuseBeforeTheAudit) {
  ASSERT_EQ(call({"POST", "/admin/registry/backends", {}, backend_body("b1")}).status, 201u);
  // Counted after b1 is created, since that create writes messages of its own.
  std::size_t before = audit_messages().size();
  struct Case {
    Call call;
    std::string body;
  };
  // With scheme none there is no secret to resolve or host to allow, so these cases reach the
  // field they are about.
  const std::string none = R"("auth":{"scheme":"none"})";
  // Some cases also pin the order of the checks. The PUT with "not json" and no If-Match complains
  // about the header, so the header is checked before the body. The tier PUT with both a bad tier
  // and a bad connector names the tier. The oauth2 case with NOPE_ONE and ZELM_ADMIN_TOKEN reports
  // both references in a single message instead of stopping at the first.
  const Case cases[] = {
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"kind":"openai","base_url":"http://h",)" + none + "}"},
       R"({"error":"invalid","message":"id is required"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"HTTP://h",)" + none + "}"},
       R"({"error":"invalid","message":"base_url must start with http:// or https://"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h/v1/",)" + none + "}"},
       "{\"error\":\"invalid\",\"message\":\"base_url is the host root \u2014 the hub appends "
       "/v1/\u2026 itself "
       "(models, chat/completions, messages); drop the /v1 segment from \\\"http://h/v1/\\\"\"}"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h","auth":{"scheme":"oauth2_client_credentials","token_url":"http://t","client_id_ref":"NOPE_ONE","client_secret_ref":"ZELM_ADMIN_TOKEN"}})"},
       R"({"error":"invalid","message":"secret_ref not set in the hub environment: NOPE_ONE; secret_ref names a hub-internal environment variable: ZELM_ADMIN_TOKEN"})"},
      // A variable the configuration reads for itself is the hub's own.
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h","auth":{"scheme":"bearer","secret_ref":"env://REGADMIN_CONFIG_TOKEN"}})"},
       R"({"error":"invalid","message":"secret_ref names a hub-internal environment variable: REGADMIN_CONFIG_TOKEN"})"},
      // A secret goes only to a host on the allow-list, never through
      // user information.
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://evil.invalid","auth":{"scheme":"bearer","secret_ref":"env://REGADMIN_TEST_KEY"}})"},
       R"({"error":"invalid","message":"base_url host \"evil.invalid\" is not in [egress] allow_hosts; a backend's secret goes only there"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h@evil.invalid","auth":{"scheme":"bearer","secret_ref":"env://REGADMIN_TEST_KEY"}})"},
       R"({"error":"invalid","message":"base_url: URL carries user information"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h","auth":{"scheme":"oauth2_client_credentials","token_url":"http://evil.invalid/t","client_id_ref":"REGADMIN_TEST_KEY","client_secret_ref":"REGADMIN_TEST_KEY"}})"},
       R"({"error":"invalid","message":"token_url host \"evil.invalid\" is not in [egress] allow_hosts; a backend's secret goes only there"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h","extra_headers":{"x-a":"Bearer $ZELM_X"},)" +
            none + "}"},
       R"({"error":"invalid","message":"extra_headers[\"x-a\"] must not name a variable; credentials belong in auth"})"},
      {{"POST",
        "/admin/registry/backends",
        {},
        R"({"id":"b","kind":"openai","base_url":"http://h","extra_headers":{"":"v"},)" + none +
            "}"},
       R"({"error":"invalid","message":"extra_headers[\"\"] is not a valid header"})"},
      {{"POST", "/admin/registry/connectors", {}, connector_body("c", "missing")},
       R"({"error":"invalid","message":"backend missing not found"})"},
      {{"POST",
        "/admin/registry/connectors",
        {},
        R"({"id":"c","backend_id":"b1","model":"m","wire":"OpenAI-Chat"})"},
       R"({"error":"invalid","message":"wire must be one of [\"anthropic\", \"openai-chat\"], got \"OpenAI-Chat\""})"},
      {{"POST",
        "/admin/registry/connectors",
        {},
        R"({"id":"c","backend_id":"b1","model":"m","wire":"anthropic","upstream_path":""})"},
       R"({"error":"invalid","message":"upstream_path must start with /"})"},
      {{"POST",
        "/admin/registry/connectors",
        {},
        R"({"id":"c","backend_id":"b1","model":"m","wire":"anthropic","aliases":["a b"]})"},
       R"({"error":"invalid","message":"alias \"a b\": id contains ' '; allowed: [A-Za-z0-9._:-]"})"},
      {{"POST",
        "/admin/registry/connectors",
        {},
        R"({"id":"c","backend_id":"b1","model":"m","wire":"anthropic","headers":{"x":"$HOME"}})"},
       R"({"error":"invalid","message":"headers[\"x\"] must not name a variable; credentials belong in auth"})"},
      {{"PUT", "/admin/registry/backends/{id}", {{"id", "b1"}}, "not json"},
       R"({"error":"invalid","message":"If-Match: <version> header is required on PUT"})"},
      {{"PUT", "/admin/registry/backends/{id}", {{"id", "nope"}}, backend_body("nope"), "", "1"},
       R"({"error":"not_found","message":"backend nope not found"})"},
      {{"PUT",
        "/admin/registry/tiers/{tier}/connectors",
        {{"tier", "a b"}},
        R"({"connectors":["x y"]})",
        "",
        "0"},
       R"({"error":"invalid","message":"tier: id contains ' '; allowed: [A-Za-z0-9._:-]"})"},
      {{"PUT",
        "/admin/registry/tiers/{tier}/connectors",
        {{"tier", "t"}},
        R"({"connectors":["x y"]})",
        "",
        "0"},
       R"({"error":"invalid","message":"connector \"x y\": id contains ' '; allowed: [A-Za-z0-9._:-]"})"},
      {{"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"x"})"},
       R"x({"error":"invalid","message":"value is required (or ?recover=true to restore a soft-deleted secret)"})x"},
      {{"POST",
        "/admin/registry/secrets",
        {},
        R"({"scheme":"env","name":"ZELM_ADMIN_TOKEN","value":"v"})"},
       R"({"error":"invalid","message":"env://ZELM_ADMIN_TOKEN names a hub-internal environment variable"})"},
      {{"DELETE", "/admin/registry/secrets/{scheme}/{name}", {{"scheme", "vault"}, {"name", "x"}}},
       R"({"error":"invalid","message":"unknown secret scheme \"vault\""})"},
      {{"PUT",
        "/admin/registry/secrets/{scheme}/{name}",
        {{"scheme", "asm"}, {"name", "x"}},
        R"({"value":"v"})"},
       R"({"error":"no_provider","message":"no secret provider configured for scheme asm"})"},
  };
  for (const Case& c : cases) {
    auto got = call(c.call);
    EXPECT_EQ(got.body, c.body) << c.call.method << " " << c.call.pattern << " " << c.call.body;
  }
  EXPECT_EQ(audit_messages().size(), before);
  // Query flags are matched with case, so TRUE is an error and not false. A delete that quietly
  // took it as false would disable the row when the caller meant to remove it.
  auto bad_query =
      call({"DELETE", "/admin/registry/backends/{id}", {{"id", "b1"}}, "", "hard=TRUE"});
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_TRUE(bad_query.body.starts_with("Failed to deserialize query string: ")) << bad_query.body;
  // Permission to change does not bring permission to read.
  EXPECT_EQ(call({"GET", "/admin/registry/backends"}, reader_).status, 200u);
  EXPECT_EQ(call({"GET", "/admin/registry/backends"}, writer_).status, 403u);
}

// Tiers use If-Match for creating as well as updating: 0 means the tier must not exist yet, any
// other number must equal the stored version.
TEST_F(RegistryAdmin, TierVersions) {
  // Starts with version 7 for a tier that is not there. The list is out of order and repeats b,
  // and neither connector exists; the create below accepts it and stores ["a","b"], sorted and
  // without the repeat.
  Call put{"PUT",
           "/admin/registry/tiers/{tier}/connectors",
           {{"tier", "key:reader"}},
           R"({"connectors":["b","a","b"]})",
           "",
           "7"};
  auto absent = call(put);
  EXPECT_EQ(absent.status, 404u);
  EXPECT_EQ(
      absent.body,
      R"({"error":"not_found","message":"tier key:reader does not exist; send If-Match: 0 to create it"})");
  put.if_match = "0";
  auto created = call(put);
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_TRUE(created.body.ends_with(
      R"("tier":{"connectors":["a","b"],"name":"key:reader","source":"admin","version":1}})"))
      << created.body;
  // put still says 0, but the tier is now at version 1, so creating it again conflicts.
  EXPECT_EQ(call(put).status, 409u);
  // The quoted form of an entity tag means the same as the bare number.
  put.if_match = "\"1\"";
  EXPECT_EQ(call(put).status, 200u);
  auto snapshot = call({"GET", "/admin/registry/snapshot"}, reader_);
  EXPECT_NE(snapshot.body.find(R"("overlay_active":true,"overlay_tiers":1)"), std::string::npos)
      << snapshot.body;
  auto messages = audit_messages();
  ASSERT_GE(messages.size(), 2u);
  // This 404 comes from inside the audited change, so it has an attempt and a refused message. A
  // backend PUT on a missing id, in the checks test, answers 404 with no audit message. The
  // refused entry shows version 0 because no version had been given out yet.
  EXPECT_TRUE(messages[0].starts_with("admin.registry.tier.update.attempt ")) << messages[0];
  EXPECT_EQ(
      messages[1],
      "admin.registry.tier.update.refused "
      R"({"detail":{"after":{"connectors":["a","b"],"name":"key:reader","source":"admin","version":0},"before":null,"id":"key:reader","if_match":7},"status":404})");
}

// With the audit chain failing, every change answers 500 and no store moves.
TEST_F(RegistryAdmin, AuditFailureRefusesEveryChange) {
  // The rows and the secret are made while the audit still works, so the updates and deletes below
  // have real targets and nothing but the audit can stop them.
  ASSERT_EQ(call({"POST", "/admin/registry/backends", {}, backend_body("b1")}).status, 201u);
  ASSERT_EQ(call({"POST", "/admin/registry/connectors", {}, connector_body("c1")}).status, 201u);
  ASSERT_EQ(
      call({"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"s1","value":"v1"})"})
          .status,
      201u);
  // From here on the audit refuses to record, and the dump taken next is the state that must
  // survive.
  audit_failing_ = true;
  const std::string rows = dump();
  // Requests that would get through the checks, over backends, connectors, tiers and secrets. The
  // probe is among them: it is audited too and must be refused likewise.
  const Call calls[] = {
      {"POST", "/admin/registry/backends", {}, backend_body("b2")},
      {"PUT", "/admin/registry/backends/{id}", {{"id", "b1"}}, backend_body("b1"), "", "1"},
      {"DELETE", "/admin/registry/backends/{id}", {{"id", "b1"}}},
      {"POST", "/admin/registry/backends/{id}/probe", {{"id", "b1"}}},
      {"POST", "/admin/registry/connectors", {}, connector_body("c2")},
      {"PUT", "/admin/registry/connectors/{id}", {{"id", "c1"}}, connector_body("c1"), "", "1"},
      {"DELETE", "/admin/registry/connectors/{id}", {{"id", "c1"}}, "", "hard=true"},
      {"PUT",
       "/admin/registry/tiers/{tier}/connectors",
       {{"tier", "t"}},
       R"({"connectors":[]})",
       "",
       "0"},
      {"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"s2","value":"v"})"},
      {"PUT",
       "/admin/registry/secrets/{scheme}/{name}",
       {{"scheme", "db"}, {"name", "s1"}},
       R"({"value":"v2"})"},
      {"DELETE", "/admin/registry/secrets/{scheme}/{name}", {{"scheme", "db"}, {"name", "s1"}}},
  };
  for (const Call& c : calls) {
    auto got = call(c);
    EXPECT_EQ(got.status, 500u) << c.method << " " << c.pattern;
    EXPECT_EQ(got.body,
              R"({"error":"audit_unavailable","message":"audit unavailable; mutation refused"})");
  }
  // Covers the registry rows only. The secrets are in another store and are checked through the
  // provider below.
  EXPECT_EQ(dump(), rows);
  secrets::SecretRef s1;
  s1.name = "s1";
  s1.scheme = secrets::SecretBackendKind::Db;
  secrets::SecretRef s2ref = s1;
  s2ref.name = "s2";
  // Asks the provider itself and not the cache, which could hold an older value. s1 must keep v1
  // although a rotation and a delete were tried, and s2 must never have been made.
  auto value = loop_.run(state_.secrets->provider(secrets::SecretBackendKind::Db)->get(s1));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "v1");
  auto s2 = loop_.run(state_.secrets->provider(secrets::SecretBackendKind::Db)->get(s2ref));
  EXPECT_FALSE(s2);
}

// A write that lands while its reinstall fails is recorded as done.
TEST_F(RegistryAdmin, RebuildFailureAfterTheWrite) {
  // Armed only now, after the fixture has opened the store. The create's batch commits, which
  // breaks scans, so the rebuild right after it fails.
  kv_->break_after_write = true;
  auto created = call({"POST", "/admin/registry/backends", {}, backend_body("b1")});
  EXPECT_EQ(created.status, 500u);
  EXPECT_TRUE(created.body.starts_with(
      R"({"error":"snapshot","message":"row written but snapshot rebuild failed: )"))
      << created.body;
  // Both flags are cleared, so the checks and the repeated create below run on a working store.
  kv_->broken = false;
  kv_->break_after_write = false;
  EXPECT_TRUE(*store().get_backend("b1"));
  auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 2u);
  // The audit outcome tells what became of the row, not what the client was told. It is a success
  // with the rebuild failure in its result, while the recorded status is the 500 that was
  // answered.
  EXPECT_TRUE(messages[1].starts_with("admin.registry.backend.create.success ")) << messages[1];
  EXPECT_NE(messages[1].find(R"("result":{"rebuild":"failed: )"), std::string::npos) << messages[1];
  EXPECT_TRUE(messages[1].ends_with(R"("status":500})")) << messages[1];
  // A client that simply repeats the create after the 500 gets a conflict, because its row was
  // kept.
  EXPECT_EQ(call({"POST", "/admin/registry/backends", {}, backend_body("b1")}).status, 409u);
}

// Follows the secret tok through create, duplicate, use by a backend, rotation and a refused
// delete, then covers value limits, listing and providers that cannot do what is asked. tok must
// stay referenced by b1 from the middle on.
TEST_F(RegistryAdmin, SecretsOnTheDbProvider) {
  auto created =
      call({"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"tok","value":"v1"})"});
  ASSERT_EQ(created.status, 201u) << created.body;
  // refresh is null because no backend names the secret yet, so there was nothing to reinstall.
  EXPECT_TRUE(
      created.body.starts_with(R"({"recovered":false,"ref":"db://tok","refresh":null,"version":")"))
      << created.body;
  auto exists =
      call({"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"tok","value":"v1"})"});
  EXPECT_EQ(exists.body,
            R"({"error":"exists","message":"secret db://tok already exists; PUT to rotate it"})");
  // The part after @ pins a version. No version called old exists, so this backend is refused; the
  // same reference without a pin is accepted next.
  const std::string backend =
      R"({"id":"b1","kind":"openai","base_url":"http://127.0.0.1:9","auth":{"scheme":"bearer","secret_ref":"db://tok@old"}})";
  auto pinned = call({"POST", "/admin/registry/backends", {}, backend});
  EXPECT_EQ(pinned.status, 400u) << pinned.body;  // the pinned version does not resolve
  const std::string current =
      R"({"id":"b1","kind":"openai","base_url":"http://127.0.0.1:9","auth":{"scheme":"bearer","secret_ref":"db://tok"}})";
  ASSERT_EQ(call({"POST", "/admin/registry/backends", {}, current}).status, 201u);
  // Taken just before the rotation. Rotating changes no registry row, yet this number has to grow.
  std::uint64_t version = store().version();
  auto rotated = call({"PUT",
                       "/admin/registry/secrets/{scheme}/{name}",
                       {{"scheme", "db"}, {"name", "tok"}},
                       R"({"value":"v2"})"});
  ASSERT_EQ(rotated.status, 200u) << rotated.body;
  EXPECT_TRUE(rotated.body.starts_with(R"({"ref":"db://tok@)")) << rotated.body;
  EXPECT_NE(rotated.body.find(R"("refresh":{"referenced_by":["b1"],"snapshot":)"),
            std::string::npos)
      << rotated.body;
  EXPECT_GT(store().version(), version) << "replicas must see the rotation";
  auto referenced = call(
      {"DELETE", "/admin/registry/secrets/{scheme}/{name}", {{"scheme", "db"}, {"name", "tok"}}});
  EXPECT_EQ(
      referenced.body,
      R"({"error":"referenced","message":"secret db://tok is referenced by backends: b1","referenced_by":["b1"]})");
  // A rotation of a secret that is not there names it as its provider does.
  struct Missing {
    std::string scheme;
    std::string name;
    std::string body;
  };
  const Missing absent[] = {
      {"db", "never", R"({"error":"not_found","message":"secret db://never not found"})"},
      {"env", "SURELY_UNSET_TEST_SECRET",
       R"({"error":"not_found","message":"secret env://SURELY_UNSET_TEST_SECRET (not set in the hub environment) not found"})"},
  };
  // Existence is checked before the write. That is why the env name, whose provider is read-only,
  // answers 404 here and not that the write is unsupported.
  for (const Missing& m : absent) {
    auto missing = call({"PUT",
                         "/admin/registry/secrets/{scheme}/{name}",
                         {{"scheme", m.scheme}, {"name", m.name}},
                         R"({"value":"v"})"});
    EXPECT_EQ(missing.status, 404u) << m.scheme;
    EXPECT_EQ(missing.body, m.body);
  }
  auto empty = call({"PUT",
                     "/admin/registry/secrets/{scheme}/{name}",
                     {{"scheme", "db"}, {"name", "tok"}},
                     R"({"value":""})"});
  EXPECT_EQ(empty.body, R"({"error":"invalid","message":"value must not be empty"})");
  // Sends a real rotation with a value of n bytes. The limit is inclusive: 65536 is stored and
  // gives tok a new version, 65537 is refused. It counts the value, not the JSON around it.
  auto sized = [&](std::size_t n) {
    return call({"PUT",
                 "/admin/registry/secrets/{scheme}/{name}",
                 {{"scheme", "db"}, {"name", "tok"}},
                 R"({"value":")" + std::string(n, 'x') + R"("})"});
  };
  EXPECT_EQ(sized(65536).status, 200u);
  EXPECT_EQ(sized(65537).body,
            R"({"error":"invalid","message":"value is 65537 bytes; the limit is 65536"})");
  // A second secret that no backend names, so that it can be deleted, and so that the listing has
  // two names to put in order.
  ASSERT_EQ(
      call({"POST", "/admin/registry/secrets", {}, R"({"scheme":"db","name":"free","value":"x"})"})
          .status,
      201u);
  auto listed = call({"GET", "/admin/registry/secrets"}, reader_);
  EXPECT_TRUE(listed.body.starts_with(
      R"({"providers":[{"read_only":true,"scheme":"env"},{"read_only":false,"scheme":"db"}],"secrets":[{"created_at":)"))
      << listed.body;
  // Entries of one scheme are sorted by name: free comes before tok although it was created later.
  EXPECT_LT(listed.body.find(R"("name":"free")"), listed.body.find(R"("name":"tok")"))
      << listed.body;
  auto purge = call({"DELETE",
                     "/admin/registry/secrets/{scheme}/{name}",
                     {{"scheme", "db"}, {"name", "free"}},
                     "",
                     "purge=true"});
  EXPECT_EQ(purge.status, 405u) << purge.body;
  auto second = call(
      {"DELETE", "/admin/registry/secrets/{scheme}/{name}", {{"scheme", "db"}, {"name", "free"}}});
  EXPECT_EQ(second.status, 404u) << second.body;
  // Environment variables cannot be removed through the hub, so the delete is refused by method
  // and not as missing.
  auto env = call({"DELETE",
                   "/admin/registry/secrets/{scheme}/{name}",
                   {{"scheme", "env"}, {"name", "UNUSED_X"}}});
  EXPECT_EQ(env.status, 405u) << env.body;
  // Names and versions may be audited, the values sent above may not.
  for (const auto& m : audit_messages()) {
    EXPECT_EQ(m.find("v1"), std::string::npos) << m;
    EXPECT_EQ(m.find("\"v2\""), std::string::npos) << m;
  }
}

// Probes beyond eight wait for a free turn; every one of them is answered.
TEST_F(RegistryAdmin, AtMostEightProbesAtOnce) {
  namespace fake = pipeline::testing;
  // The upstream holds each reply until the gate opens, so probes pile up and the limit can be
  // seen.
  auto gate = fake::make_gate();
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  fake::FakeUpstream upstream([&](fake::UpstreamConn& conn) -> boost::asio::awaitable<void> {
    int now = ++in_flight;
    int seen = most.load();
    // Raises most to now without losing a higher count from another connection. A failed exchange
    // reloads seen: with now 5 and seen 3, if another stored 4 the loop tries again, and if
    // another stored 6 it ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)co_await gate->wait();
    // Counted down before the reply is written. The hub can free a turn as soon as it has the
    // reply; counting down later could let the ninth probe arrive while this one still counted,
    // and most would reach 9 with the limit intact.
    --in_flight;
    std::string reply = fake::answer(404, "no listing");
    co_await conn.write(reply);
  });
  auto client = net::HttpClient::create(loop_.executor());
  ASSERT_TRUE(client);
  // The probe's client, set after the routes were built; the handlers see it because they share
  // the registry state by pointer.
  state_.registry->http = std::move(*client);
  // One more than the limit, enough to show that somebody waits.
  constexpr int kProbes = 9;
  for (int i = 0; i < kProbes; ++i) {
    // Rows go straight into the store, past the route's checks and audit, so the fake upstream's
    // address needs no place on the allow-list.
    Backend row;
    row.id = "p" + std::to_string(i);
    row.base_url = upstream.origin();
    ASSERT_TRUE(store().create_backend(row));
  }
  // Looked up by hand because call() waits for each answer, and these probes must be under way
  // together. The pointer stays valid since routes_ does not change during the test.
  const ingress::Handler* probe = nullptr;
  for (const auto& route : routes_) {
    if (route.method == "POST" && route.path == "/admin/registry/backends/{id}/probe")
      probe = &route.handler;
  }
  ASSERT_NE(probe, nullptr);
  std::vector<std::future<net::Response>> answers;
  for (int i = 0; i < kProbes; ++i) {
    // The path is only a filler; the id that matters is the captured one, p0 to p8.
    ingress::RouteRequest r = request("POST", "/admin/registry/backends/p/probe", "", writer_);
    r.captures = {{"id", "p" + std::to_string(i)}};
    // Starts the probe on the loop and returns at once; the future collects its answer later.
    answers.push_back(
        boost::asio::co_spawn(loop_.io(), (*probe)(std::move(r)), boost::asio::use_future));
  }
  // A bound for slow machines only. The wait normally ends as soon as eight requests have arrived.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (upstream.requests().size() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for the eighth arrival
  }
  ASSERT_EQ(upstream.requests().size(), 8u);
  // Room for a ninth to arrive if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(upstream.requests().size(), 8u);
  // Lets the held replies go, which frees turns for the ninth probe.
  gate->set();
  for (auto& answer : answers) {
    // Waits for each probe. A backend that gives no usable listing is still a completed probe: the
    // answer is 200 and the upstream's 404 is reported inside the body.
    net::Response r = answer.get();
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find(R"("error":"no known dialect answered (models: 404,)"), std::string::npos) << r.body;
  }
  // Checked after all nine are done, so it also covers the moment when the ninth took over a freed
  // turn. Exactly 8 shows both that the limit holds and that it is used in full.
  EXPECT_EQ(most.load(), 8);
  // state_ belongs to the base and outlasts loop_, so the client made on that loop is dropped
  // here.
  state_.registry->http.reset();
}

}  // namespace
}  // namespace zelm::registry::admin
