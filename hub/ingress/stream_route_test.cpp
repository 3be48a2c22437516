// The stream route's refusals before the upgrade and the inference
// session's answers, message by message, with the real units behind them
// (key store, ban list, directory, policy, QoS, vault rules, audit chain,
// proxy calls to a scripted upstream) and a scripted client WebSocket.
#include "hub/ingress/stream_route.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "base/time/clock.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/audit/test_support.h"
#include "hub/auth/blocklist.h"
#include "hub/auth/directory.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/guards/testing/policy_fixture.h"
#include "hub/guards/vault/test_support.h"
#include "hub/ingress/ws_infer_session.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/map_keystore.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/testing/fake_upstream.h"
#include "net/runtime/runtime.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
using vault::testing::LogCapture;

using FakeKeystore = store::testing::MapKeystore;

// A client WebSocket that hands out scripted messages, then a Close.
class ScriptedSocket final : public net::WebSocket {
 public:
  std::deque<net::WsMessage> incoming;
  std::vector<net::WsMessage> sent;
  std::size_t reads = 0;
  bool fail_writes = false;

  asio::awaitable<std::expected<net::WsMessage, net::WsReadEnd>> read() override {
    ++reads;
    if (incoming.empty()) co_return std::unexpected(net::WsReadEnd{net::WsEnd::Closed, "closed"});
    net::WsMessage m = std::move(incoming.front());
    incoming.pop_front();
    co_return m;
  }
  asio::awaitable<std::expected<void, std::string>> write(net::WsKind kind, std::string_view payload) override {
    sent.push_back({kind, std::string(payload)});
    if (fail_writes) co_return std::unexpected(std::string("broken pipe"));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> close() override { co_return; }
  void abort() override {}
};

constexpr std::string_view kPolicy = R"(
[principals."key:ops"]
connectors = ["alpha", "c", "wasm1"]
[principals."key:banned"]
connectors = ["alpha"]
)";

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 2, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelm-stream-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto store = audit::AuditStore::open(dir_ + "/audit.redb");
    ASSERT_TRUE(store);
    auto verified = audit::verify_chain(**store);
    ASSERT_TRUE(verified);
    metrics_ = std::make_shared<metrics::HubMetrics>();
    auto config = std::make_shared<config::Config>();
    config->stream_upstreams = {{"bridged", "ws://127.0.0.1:9/a"}};
    state_ = state::make_hub_state(config, metrics_, std::nullopt);
    state_.audit = audit::AuditLog::start(std::move(*store), verified->state, {});
    keystore_->keys["sk-ops"] = "ops";
    keystore_->keys["sk-banned"] = "banned";
    keystore_->keys["sk-stranger"] = "stranger";
    state_.auth = std::make_shared<auth::AuthContext>(auth::AuthContext{keystore_, nullptr, nullptr, &rt_->blocking()});
    state_.policy = guards::testing::policy_state_from(kPolicy);
    state_.qos = std::make_shared<guards::QosLimiter>(guards::QosPolicy{}, clock_);
    state_.blocking = &rt_->blocking();
    auto bans = auth::Blocklist::open(store::make_memory_store(), std::nullopt, rt_->blocking());
    ASSERT_TRUE(bans);
    state_.blocklist = *bans;
    ASSERT_TRUE(rt_->block_on(state_.blocklist->ban("key:banned", "test", 1)));
    auto directory = auth::PrincipalDirectory::open(store::make_memory_store(), std::nullopt, rt_->blocking());
    ASSERT_TRUE(directory);
    state_.directory = *directory;
    state_.model_aliases->store(
        std::make_shared<const registry::AliasMap>(registry::AliasMap{{"fast", "alpha"}, {"quick", "c"}}));
  }
  void TearDown() override {
    state_.audit->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static RouteRequest upgrade(std::string connector, std::string query, bool upgrade_headers = true) {
    RouteRequest r;
    r.request.method = "GET";
    r.request.path = "/v1/stream/" + connector;
    r.request.query = query;
    r.request.target = r.request.path + (query.empty() ? "" : "?" + query);
    r.request.peer = net::PeerAddress{"127.0.0.1", 40000};
    r.request.upgradable = true;
    r.request.headers.add("Host", "hub");
    if (upgrade_headers) {
      r.request.headers.add("Connection", "Upgrade");
      r.request.headers.add("Upgrade", "websocket");
      r.request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      r.request.headers.add("Sec-WebSocket-Version", "13");
    }
    r.captures["connector"] = std::move(connector);
    return r;
  }

  net::Response open(RouteRequest r) { return rt_->block_on(stream_connector_handler(state_)(std::move(r))); }

  std::uint64_t counter(std::string_view needle) const {
    std::string text = metrics_->render();
    auto at = text.find(needle);
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + needle.size() + 1));
  }

  std::vector<audit::StoredEvent> events() { return audit::testing::events_so_far(*state_.audit); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.fields.message);
    return out;
  }

  StreamSession session(std::string connector_id, std::string requested = {}) {
    if (requested.empty()) requested = connector_id;
    return StreamSession{.state = state_, .principal = "key:ops", .groups = {}, .email = std::nullopt,
                         .connector_id = std::move(connector_id), .requested = std::move(requested)};
  }

  void proxy_connector(const std::string& url) {
    config::ProxyConnectorCfg row;
    row.id = "c";
    row.upstream_url = url;
    auto built = pipeline::proxy::build_client({row}, pipeline::proxy::startup_resolver(config::fixed_env({})),
                                               rt_->io().get_executor(), {});
    ASSERT_TRUE(built.has_value());
    state_.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(*built);
  }

  // Runs the session over `socket` with `frames` as the client's messages.
  void run_session(ScriptedSocket& socket, StreamSession s, std::vector<net::WsMessage> frames) {
    for (auto& f : frames) socket.incoming.push_back(std::move(f));
    rt_->block_on(ws_infer_session(socket, std::move(s)));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::string dir_;
  std::shared_ptr<metrics::HubMetrics> metrics_;
  std::shared_ptr<FakeKeystore> keystore_ = std::make_shared<FakeKeystore>();
  time::ManualClock clock_;
  state::HubState state_;
};

net::WsMessage text(std::string s) { return {net::WsKind::Text, std::move(s)}; }
net::WsMessage binary(std::string s) { return {net::WsKind::Binary, std::move(s)}; }

// ---- the route ----------------------------------------------------------------

TEST(TokenQuery, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
  } cases[] = {
      {"", std::nullopt},
      {"a=1&b=2", std::nullopt},
      {"token=", ""},
      {"token", ""},
      {"x=1&token=sk-1&y", "sk-1"},
      {"token=a%2Bb+c", "a+b c"},
      {"&&token=t&&", "t"},
      {"tok%65n=t", "t"},
      {"token=%ff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = parse_token_query(c.query);
    ASSERT_TRUE(got.has_value()) << c.query;
    EXPECT_EQ(got->token, c.token) << c.query;
  }
  auto twice = parse_token_query("token=a&token=b");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "duplicate field `token`");
}

TEST_F(StreamTest, ExtractionRefusalsComeBeforeAuthentication) {
  struct Case {
    RouteRequest request;
    unsigned status;
    std::string body;
  };
  RouteRequest head = upgrade("alpha", "token=sk-ops");
  head.request.method = "HEAD";
  RouteRequest h2 = upgrade("alpha", "token=sk-ops");
  h2.request.version = net::HttpVersion::Http2;
  std::vector<Case> cases;
  cases.push_back({upgrade("%ff", "token=sk-ops"), 400,
                   "Invalid URL: a path segment is not valid UTF-8 after percent-decoding"});
  cases.push_back({upgrade("alpha", "token=a&token=b"), 400,
                   "Failed to deserialize query string: duplicate field `token`"});
  cases.push_back({upgrade("alpha", "token=sk-ops", false), 400, "Connection header did not include 'upgrade'"});
  cases.push_back({upgrade("alpha", "", false), 400, "Connection header did not include 'upgrade'"});
  cases.push_back({std::move(head), 405, "Request method must be `GET`"});
  cases.push_back({std::move(h2), 405, "Request method must be `CONNECT`"});
  for (auto& c : cases) {
    std::string why = c.request.request.target;
    net::Response answer = open(std::move(c.request));
    EXPECT_EQ(answer.status, c.status) << why;
    EXPECT_EQ(answer.body, c.body) << why;
    EXPECT_FALSE(answer.upgrade) << why;
  }
  EXPECT_EQ(counter("zelm_auth_failures_total"), 0u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StreamTest, NoCredentialIsRefusedAndAudited) {
  RouteRequest in_header = upgrade("alpha", "");
  in_header.request.headers.add("Authorization", "Bearer sk-ops");
  for (RouteRequest r : {upgrade("alpha", ""), upgrade("alpha", "token="), upgrade("alpha", "token=sk-wrong"),
                         in_header}) {
    net::Response answer = open(std::move(r));
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, "unauthorized\n");
    EXPECT_FALSE(answer.upgrade);
  }
  EXPECT_EQ(counter("zelm_auth_failures_total"), 4u);
  // The failure events are appended in the background; a later marker
  // follows them.
  auto seen = events();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& e : seen) {
    EXPECT_EQ(e.fields.message, "auth rejected at pipeline.stream.open");
    EXPECT_EQ(e.fields.principal, "anonymous");
    EXPECT_FALSE(e.fields.source_ip.has_value());
  }
}

TEST_F(StreamTest, BannedPrincipalIsRefusedBeforeTheDirectory) {
  LogCapture logs;
  net::Response answer = open(upgrade("alpha", "token=sk-banned"));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, "forbidden\n");
  EXPECT_EQ(counter("zelm_auth_failures_total"), 1u);
  auto lines = logs.events("stream open denied: principal banned");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(vault::testing::text_field(lines[0], "principal"), "key:banned");
  EXPECT_FALSE(state_.directory->snapshot()->contains("key:banned"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(StreamTest, UngrantedConnectorIsRefusedAfterTheDirectoryNote) {
  net::Response answer = open(upgrade("delta", "token=sk-ops"));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, "forbidden\n");
  EXPECT_TRUE(state_.directory->snapshot()->contains("key:ops"));
  EXPECT_EQ(counter("zelm_auth_failures_total"), 0u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StreamTest, AcceptedStreamIsAuditedUnderTheResolvedId) {
  net::Response answer = open(upgrade("fast", "x=1&token=sk-ops"));
  EXPECT_EQ(answer.status, 101u);
  ASSERT_TRUE(answer.upgrade);
  EXPECT_TRUE(answer.no_compress);
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "Dispatch");
  EXPECT_EQ(seen[0].fields.message, "stream.open connector=alpha");
  EXPECT_EQ(seen[0].fields.principal, "key:ops");
  EXPECT_TRUE(state_.directory->snapshot()->contains("key:ops"));
}

// ---- the inference session ------------------------------------------------------

TEST(SessionText, Durations) {
  const std::pair<pipeline::RetryAfter, std::string> rows[] = {
      {{0, 0}, "0ns"},          {{2, 0}, "2s"},          {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"}, {{0, 1'500}, "1.5\xC2\xB5s"}, {{0, 999}, "999ns"},
      {{17, 1}, "17.000000001s"}, {{0, 1'000'000}, "1ms"},
  };
  for (const auto& [wait, want] : rows) EXPECT_EQ(duration_text(wait), want);
}

TEST(SessionText, ErrorRenderings) {
  EXPECT_EQ(session_error_text(pipeline::Throttled{{2, 0}}), "Throttled { retry_after: 2s }");
  EXPECT_EQ(session_error_text(pipeline::VaultBlocked{{"ssn", "card"}, 2, "a\"b\\c\n"}),
            "VaultBlocked { rules: [\"ssn\", \"card\"], matches: 2, masked_body: Some(\"a\\\"b\\\\c\\n\") }");
  EXPECT_EQ(session_error_text(pipeline::VaultBlocked{{}, 0, std::nullopt}),
            "VaultBlocked { rules: [], matches: 0, masked_body: None }");
  EXPECT_EQ(session_error_text(pipeline::BadRequest{"proxy connector c: no secret"}),
            "BadRequest(\"proxy connector c: no secret\")");
  EXPECT_EQ(session_error_text(pipeline::Internal{"x\ty\x01"}), "Internal(\"x\\ty\\u{1}\")");
}

TEST_F(StreamTest, UnknownConnectorAnswersNotFoundAndEnds) {
  ScriptedSocket socket;
  run_session(socket, session("wasm1"), {text("{}"), text("never read")});
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].kind, net::WsKind::Text);
  EXPECT_EQ(socket.sent[0].payload, "Internal(\"connector: connector not found\")");
  EXPECT_EQ(socket.incoming.size(), 1u) << "the session ends after the error frame";
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "Response");
  EXPECT_EQ(seen[0].fields.message, "stream.close connector=wasm1 messages=1");
}

TEST_F(StreamTest, ProxyAnswersAreBinaryAndThrottlesKeepTheSessionOpen) {
  pipeline::testing::FakeUpstream upstream([](pipeline::testing::UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(pipeline::testing::answer(200, "answer:" + c.request().body));
  });
  proxy_connector(upstream.url("/v1/chat"));
  guards::QosPolicy policy;
  policy.default_principal_rps = guards::BucketConfig{2, 0.5};
  state_.qos = std::make_shared<guards::QosLimiter>(policy, clock_);
  ScriptedSocket socket;
  run_session(socket, session("c"), {text(R"({"a":1})"), binary(""), text("x"), text("y")});
  ASSERT_EQ(socket.sent.size(), 4u);
  EXPECT_EQ(socket.sent[0].kind, net::WsKind::Binary);
  EXPECT_EQ(socket.sent[0].payload, R"(answer:{"a":1})");
  EXPECT_EQ(socket.sent[1].kind, net::WsKind::Binary);
  EXPECT_EQ(socket.sent[1].payload, "answer:") << "an empty message is a request with an empty body";
  for (int i : {2, 3}) {
    EXPECT_EQ(socket.sent[i].kind, net::WsKind::Text);
    EXPECT_EQ(socket.sent[i].payload, "Throttled { retry_after: 2s }");
  }
  EXPECT_EQ(counter("zelm_rate_limit_throttles_total"), 2u);
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"stream.close connector=c messages=4"}));
}

TEST_F(StreamTest, UpstreamFailureIsInternalWithItsChainAndEnds) {
  pipeline::testing::FakeUpstream upstream([](pipeline::testing::UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(pipeline::testing::answer(500, "boom"));
  });
  proxy_connector(upstream.url("/v1/chat"));
  ScriptedSocket socket;
  run_session(socket, session("c"), {text("{}"), text("{}")});
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].kind, net::WsKind::Text);
  EXPECT_EQ(socket.sent[0].payload, "Internal(\"proxy connector c upstream returned 500 Internal Server Error: boom\")");
  EXPECT_EQ(messages(), (std::vector<std::string>{"stream.close connector=c messages=1"}));
}

TEST_F(StreamTest, AliasNameIsTheModelOverride) {
  pipeline::testing::FakeUpstream upstream([](pipeline::testing::UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(pipeline::testing::answer(200, "ok"));
  });
  config::ProxyConnectorCfg row;
  row.id = "c";
  row.upstream_url = upstream.url("/v1/chat");
  row.model = "configured";
  auto built = pipeline::proxy::build_client({row}, pipeline::proxy::startup_resolver(config::fixed_env({})),
                                             rt_->io().get_executor(), {});
  ASSERT_TRUE(built.has_value());
  state_.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(*built);
  ScriptedSocket socket;
  run_session(socket, session("c", "quick"), {text(R"({"model":"other"})")});
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_NE(upstream.requests()[0].body.find(R"("model":"quick")"), std::string::npos) << upstream.requests()[0].body;
}

TEST_F(StreamTest, VaultBlockRefusesWithTheMaskedBodyAndEnds) {
  state_.vault = vault::testing::make_vault(config::VaultMode::Block, vault::testing::example_rules());
  ScriptedSocket socket;
  run_session(socket, session("wasm1"), {text("ssn 123-45-6789 and 078-05-1120"), text("later")});
  ASSERT_EQ(socket.sent.size(), 1u);
  const std::string& frame = socket.sent[0].payload;
  EXPECT_TRUE(frame.starts_with(R"(VaultBlocked { rules: ["ssn", "ssn"], matches: 2, masked_body: Some("ssn <VAULT:ssn:)"))
      << frame;
  EXPECT_EQ(frame.find("123-45-6789"), std::string::npos) << frame;
  EXPECT_TRUE(frame.ends_with("\") }")) << frame;
  EXPECT_EQ(counter("zelm_vault_matches_total{mode=\"block\",rule=\"ssn\"}"), 2u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"stream.close connector=wasm1 messages=1"}));
}

TEST_F(StreamTest, OtherVaultModesForwardUnchangedAndCount) {
  pipeline::testing::FakeUpstream upstream([](pipeline::testing::UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(pipeline::testing::answer(200, c.request().body));
  });
  proxy_connector(upstream.url("/v1/chat"));
  const std::string body = "ssn 123-45-6789";
  for (auto [mode, label] : {std::pair{config::VaultMode::Observe, "observe"}, std::pair{config::VaultMode::Mask, "unknown"}}) {
    state_.vault = vault::testing::make_vault(mode, vault::testing::example_rules());
    ScriptedSocket socket;
    run_session(socket, session("c"), {text(body), binary("\xff\xfe 078-05-1120")});
    ASSERT_EQ(socket.sent.size(), 2u) << label;
    EXPECT_EQ(socket.sent[0].payload, body) << label;
    EXPECT_EQ(socket.sent[1].payload, "\xff\xfe 078-05-1120") << label << ": not UTF-8, no match";
    EXPECT_EQ(counter("zelm_vault_matches_total{mode=\"" + std::string(label) + "\",rule=\"ssn\"}"), 1u) << label;
  }
}

TEST_F(StreamTest, FailedAnswerSendEndsTheSession) {
  pipeline::testing::FakeUpstream upstream([](pipeline::testing::UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(pipeline::testing::answer(200, "ok"));
  });
  proxy_connector(upstream.url("/v1/chat"));
  ScriptedSocket socket;
  socket.fail_writes = true;
  run_session(socket, session("c"), {text("a"), text("b")});
  EXPECT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"stream.close connector=c messages=1"}));
}

}  // namespace
}  // namespace zelm::ingress
