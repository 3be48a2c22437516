#include "hub/mcp/endpoint.h"

#include <gtest/gtest.h>

#include "hub/admin/test_support.h"
#include "hub/cache/response_cache.h"
#include "hub/compression/stats.h"
#include "hub/mcp/catalogue.h"
#include "hub/mcp/rpc.h"
#include "hub/mcp/upstreams.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/testing/fake_upstream.h"
#include "hub/upstream/testing/loop.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;
using admin::testing::request;
using pipeline::testing::answer;
using pipeline::testing::FakeUpstream;
using pipeline::testing::head;
using pipeline::testing::UpstreamConn;

constexpr std::uint64_t kBase = 4096;

class McpEndpoint : public admin::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    set_policy(std::string(admin::testing::kGrantPolicy) +
               "[principals.\"key:gh\"]\nconnectors = [\"mcp-github\", \"fs\", \"slow\", \"big\"]\n");
    state_.mcp_upstreams = std::make_shared<runtime::Swappable<std::vector<config::McpUpstreamCfg>>>(
        std::make_shared<const std::vector<config::McpUpstreamCfg>>());
    state_.egress = std::make_shared<const pipeline::egress::EgressState>(pipeline::egress::build_state({"127.0.0.1"}));
    auto client = net::HttpClient::create(loop_.executor());
    ASSERT_TRUE(client);
    state_.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(
        pipeline::proxy::ProxyRegistry{{}, std::move(*client), nullptr});
    key_ = key_for("nobody");
  }

  // The client's lanes live on the loop, which goes before the state does.
  ~McpEndpoint() override { state_.proxy_registry.reset(); }

  void set_upstreams(std::vector<config::McpUpstreamCfg> list) {
    state_.mcp_upstreams->store(std::make_shared<const std::vector<config::McpUpstreamCfg>>(std::move(list)));
  }

  net::Response post(std::string body, std::optional<std::string> authorization = std::nullopt) {
    ingress::RouteRequest r = request("POST", "/mcp", std::move(body));
    r.request.headers.add("Authorization", authorization.value_or("Bearer " + key_));
    return run_handler(mcp_handler(state_, kBase), std::move(r));
  }

  pipeline::testing::Loop loop_;
  std::string key_;
};

TEST_F(McpEndpoint, EnvelopeAndMethodAnswersByCase) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":"a","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"id":{"b":[1,null]},"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":{"b":[1,null]},"result":{}})"},
      {R"({"id":-1.5,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":-1.5,"result":{}})"},
      {R"({"id":true,"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","id":true,"error":{"code":-32601,"message":"method 'nope' is not implemented"}})"},
      {R"({"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method 'notifications/initialized' is not implemented"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing 'name'"}})"},
      {R"({"id":1,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing 'name'"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no tool named 'nope'"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"a.b.c"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no tool named 'a.b.c'"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"kb_search_"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no KB matching 'kb_search_'"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_scan","arguments":{"text":5}}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"'text' is required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_scan","arguments":{"text":"x"}}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"matches\":[],\"verdict\":\"clean\"}","type":"text"}],"isError":false}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_search","arguments":{"query":"x"}}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"principal lacks 'search' ACL"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_image"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"principal lacks 'stability-image' ACL"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_stats"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"principal lacks 'admin:read' ACL"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_clear"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"principal lacks 'admin:write' ACL"}})"},
      {"{}", 400, "…missing field `method`"},
      {"", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 0"}})"},
      {R"([{"method":"ping"}])", 400, "…"},
      {R"({"method":"ping","method":"ping"})", 400, "…"},
      {R"({"method":5})", 400, "…"},
      {R"({"method":"ping","jsonrpc":2})", 400, "…"},
      {std::string(2000, '[') + std::string(2000, ']'), 400, "…"},
  };
  for (const auto& c : cases) {
    net::Response r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    if (c.answer.starts_with("…")) {
      std::string prefix = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )" +
                           c.answer.substr(std::string_view("…").size());
      EXPECT_TRUE(r.body.starts_with(prefix)) << c.body.substr(0, 80) << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
    }
  }
}

TEST_F(McpEndpoint, AuthorizationByCase) {
  const std::string refused = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized: bearer token required"}})";
  struct Case {
    std::string header;
    unsigned status;
  } cases[] = {
      {"Bearer " + key_, 200}, {"BEARER " + key_, 200}, {"bearer " + key_, 200}, {"Bearer ", 401},
      {"Basic " + key_, 401},  {"Bearer  " + key_, 401}, {"Bearer " + key_ + "\x01", 401},
      {"Bearer nope", 401},
  };
  for (const auto& c : cases) {
    net::Response r = post(R"({"id":1,"method":"ping"})", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.body, refused) << c.header;
    }
  }
  // An oversized body from a caller that does not authenticate gets the 401.
  net::Response big = post(std::string(kBase + 1, ' '), "Bearer nope");
  EXPECT_EQ(big.status, 401);
}

TEST_F(McpEndpoint, InitializeNegotiatesTheVersion) {
  auto version = [this](std::string params) {
    net::Response r = post(R"({"id":1,"method":"initialize")" + params + "}");
    auto doc = json::parse(r.body);
    EXPECT_TRUE(doc) << r.body;
    return (*doc)["result"]["protocolVersion"].as_string();
  };
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2025-06-18"})"), "2025-06-18");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2025-11-25"})"), "2025-11-25");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2024-11-05"})"), "2026-07-28");
  EXPECT_EQ(version(""), "2026-07-28");
  net::Response r = post(R"({"id":1,"method":"initialize"})");
  EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")"))
      << r.body;
  EXPECT_NE(r.body.find(R"("serverInfo":{"name":"zelm","version":")"), std::string::npos);
}

TEST_F(McpEndpoint, SizeAnswers) {
  EXPECT_EQ(mib_text(70ull * 1048576), "70");
  EXPECT_EQ(mib_text(5ull * 1048576), "5.0");
  EXPECT_EQ(mib_text(10ull * 1048576), "10");
  EXPECT_EQ(mib_text(524288), "0.5");
  EXPECT_EQ(body_too_large_error(json::Value(), 70ull * 1048576, 67108864),
            R"({"jsonrpc":"2.0","id":null,"result":{"content":[{"text":"{\"bytes\":73400320,\"error\":\"file_too_large\",)"
            R"(\"limit_bytes\":67108864,\"message\":\"file_too_large: the request is 70 MiB > the 64 MiB limit — nothing )"
            R"(was forwarded\"}","type":"text"}],"isError":true}})");
  config::McpUpstreamCfg big;
  big.id = "big";
  big.url = "http://127.0.0.1:1/mcp";
  big.max_body_bytes = 3 * kBase;
  set_upstreams({big});
  std::string pad(2 * kBase, 'x');
  // Over the base limit and calling a built-in tool: refused with its id.
  net::Response builtin = post(R"({"id":9,"method":"tools/call","params":{"name":"zelm_scan","arguments":{"text":")" + pad + "\"}}}");
  EXPECT_EQ(builtin.status, 200);
  EXPECT_TRUE(builtin.body.starts_with(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"{\"bytes\":)")) << builtin.body;
  EXPECT_NE(builtin.body.find(R"(\"limit_bytes\":4096)"), std::string::npos);
  // The same size calling the upstream passes the size checks (and then
  // fails to reach it).
  net::Response upstream = post(R"({"id":9,"method":"tools/call","params":{"name":"big.upload","arguments":{"t":")" + pad + "\"}}}");
  EXPECT_NE(upstream.body.find("-32002"), std::string::npos) << upstream.body.substr(0, 200);
  // Cut by the listener past the request limit: its count is the size.
  ingress::RouteRequest cut = request("POST", "/mcp", "");
  cut.request.headers.add("Authorization", "Bearer " + key_);
  cut.request.body_too_large = true;
  cut.request.body_seen = 20000;
  net::Response over = run_handler(mcp_handler(state_, kBase), std::move(cut));
  EXPECT_NE(over.body.find(R"(\"bytes\":20000,\"error\":\"file_too_large\",\"limit_bytes\":12288)"), std::string::npos)
      << over.body;
}

// What the listener reads of a POST /mcp body: the base limit without a
// bearer credential; with one, the request limit of the upstream list as
// it is now, and a longer body counted up to 2 GiB.
TEST_F(McpEndpoint, BodyPlanFollowsTheCredentialAndTheUpstreamList) {
  config::McpUpstreamCfg big;
  big.id = "big";
  big.url = "http://127.0.0.1:1/mcp";
  big.max_body_bytes = 3 * kBase;
  config::McpUpstreamCfg off = big;
  off.id = "off";
  off.enabled = false;
  off.max_body_bytes = 9 * kBase;
  ingress::PlanFor plan = mcp_body_plan(state_, kBase);
  struct Row {
    std::optional<std::string> authorization;
    std::vector<config::McpUpstreamCfg> upstreams;
    std::uint64_t limit;
    std::uint64_t count_to;
    const char* why;
  };
  const Row rows[] = {
      {std::nullopt, {big}, kBase, 0, "no credential: the base limit, nothing counted"},
      {"Basic abc", {big}, kBase, 0, "another scheme"},
      {"Bearer ", {big}, kBase, 0, "an empty token cannot authenticate"},
      {"Bearer k", {}, kBase, 2147483648, "no upstream limit"},
      {"bearer k", {big, off}, 3 * kBase, 2147483648, "the enabled upstream's limit, any case of the scheme"},
  };
  for (const auto& row : rows) {
    set_upstreams(row.upstreams);
    net::Request head;
    head.method = "POST";
    head.path = "/mcp";
    if (row.authorization) head.headers.add("Authorization", *row.authorization);
    net::BodyPlan chosen = plan(head, {}, net::BodyPlan{.limit = 1});
    EXPECT_EQ(chosen.limit, row.limit) << row.why;
    EXPECT_EQ(chosen.count_to, row.count_to) << row.why;
    EXPECT_TRUE(chosen.read) << row.why;
    EXPECT_FALSE(chosen.admit) << row.why;
  }
}

TEST_F(McpEndpoint, CatalogueFollowsGrants) {
  auto names = [](const std::vector<McpTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  auto nothing = [](std::string_view) { return false; };
  EXPECT_EQ(names(tool_catalog(nothing)), std::vector<std::string>{"zelm_scan"});
  auto writer = [](std::string_view e) { return e == "admin:write"; };
  EXPECT_EQ(names(tool_catalog(writer)),
            (std::vector<std::string>{"zelm_scan", "zelm_cache_clear", "zelm_cache_config", "zelm_compression_config"}));
  auto all = [](std::string_view) { return true; };
  EXPECT_EQ(names(tool_catalog(all)),
            (std::vector<std::string>{"zelm_scan", "zelm_search", "zelm_image", "zelm_cache_stats", "zelm_cache_clear",
                                      "zelm_cache_config", "zelm_compression_stats", "zelm_compression_config"}));
  EXPECT_EQ(sanitize_tool_name("sales-kb"), "sales_kb");
  EXPECT_EQ(sanitize_tool_name("\xc3\xa9t\xc3\xa9 1"), "_t__1");
  std::string listed = tools_json(tool_catalog(nothing));
  EXPECT_EQ(listed.substr(listed.find("\"inputSchema\"")),
            R"("inputSchema":{"properties":{"text":{"description":"Text to scan.","type":"string"}},"required":["text"],"type":"object"}}])");
}

TEST_F(McpEndpoint, CatalogueListsKnowledgeBasesByGrantAndExposedAgents) {
  const std::vector<agents::KnowledgeBase> kbs = {
      {.id = "a-b", .display_name = "Docs", .description = "", .backend = "bedrock-kb"},
      {.id = "a_b", .display_name = "Twin", .description = "Same name.", .backend = "bedrock-kb"},
      {.id = "secret", .display_name = "Hidden", .backend = "pgvector"},
  };
  const std::vector<agents::AgentManifest> agents = {
      {.id = "desk", .display_name = "Research desk", .expose_mcp = true},
      {.id = "quiet", .display_name = "Quiet", .expose_mcp = false},
      {.id = "sales-bot", .display_name = "Sales", .description = "Answers sales questions.", .expose_mcp = true},
  };
  auto bedrock = [](std::string_view e) { return e == "bedrock-kb"; };
  std::vector<McpTool> tools = tool_catalog(bedrock, CatalogViews{kbs, agents});
  std::vector<std::pair<std::string, std::string>> listed;
  for (const McpTool& t : tools) listed.emplace_back(t.name, t.description);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"zelm_scan", tools[0].description},
                        {"kb_search_a_b", "Search the 'Docs' knowledge base (backend: bedrock-kb). "},
                        {"kb_search_a_b", "Search the 'Twin' knowledge base (backend: bedrock-kb). Same name."},
                        {"agent_desk", "Research desk"},
                        {"agent_sales_bot", "Answers sales questions."},
                    }));
  std::string json = tools_json({tools[1], tools[3]});
  EXPECT_NE(json.find(R"("inputSchema":{"properties":{"max_results":{"default":5,"maximum":50,"minimum":1,"type":"integer"},"query":{"description":"Question or search query.","type":"string"}},"required":["query"],"type":"object"})"),
            std::string::npos) << json;
  EXPECT_NE(json.find(R"("inputSchema":{"properties":{"input":{"description":"User prompt to feed the agent.","type":"string"}},"required":["input"],"type":"object"})"),
            std::string::npos) << json;
  auto nothing = [](std::string_view) { return false; };
  EXPECT_EQ(tool_catalog(nothing, CatalogViews{kbs, {}}).size(), 1u);
}

TEST_F(McpEndpoint, AdminToolsAreAuditFirst) {
  key_ = key_for("both");
  pipeline::cache::CacheEnvironment env{&time::system_clock(), nullptr};
  state_.response_cache = pipeline::cache::build(config::CacheCfg{}, {}, state_.metrics, 0, env);
  state_.compression = std::make_shared<ingress::compression::CompressionStats>(state_.metrics);
  net::Response cleared = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_clear","arguments":{"connector":5,"model":"g\"pt"}}})");
  EXPECT_NE(cleared.body.find(R"({\"purged\":0})"), std::string::npos) << cleared.body;
  auto messages = audit_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], R"(admin.cache.clear.attempt mcp connector=None model=Some("g\"pt") scope=None)");
  EXPECT_EQ(messages.back(), "admin.cache.clear.success mcp purged=0");

  net::Response bad = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_config","arguments":{"enabled":"yes"}}})");
  EXPECT_NE(bad.body.find(R"("code":-32602,"message":"config parse error: )"), std::string::npos) << bad.body;
  EXPECT_EQ(audit_messages().size(), messages.size()) << "a rejected document leaves no event";

  net::Response reload = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_config","arguments":{}}})");
  EXPECT_NE(reload.body.find(R"({\"enabled\":false,\"rules\":0,\"injection_rules\":0})"), std::string::npos) << reload.body;
  EXPECT_EQ(audit_messages().back(), "admin.cache.reload.success mcp enabled=false rules=0");

  net::Response ratio = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_compression_config","arguments":{"enabled":true,"max_inflate_ratio":0}}})");
  EXPECT_NE(ratio.body.find(R"("code":-32602,"message":"invalid config: max_inflate_ratio must be >= 1")"), std::string::npos)
      << ratio.body;
  auto after = audit_messages();
  EXPECT_EQ(after[after.size() - 2], "admin.compression.reload.attempt mcp enabled=true");
  EXPECT_EQ(after.back(), "admin.compression.reload.failure mcp error=max_inflate_ratio must be >= 1");

  audit_failing_ = true;
  net::Response refused = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_clear"}})");
  EXPECT_NE(refused.body.find(R"("code":-32603,"message":"audit unavailable; clear refused: )"), std::string::npos)
      << refused.body;
  net::Response stats = post(R"({"id":1,"method":"tools/call","params":{"name":"zelm_cache_stats"}})");
  EXPECT_NE(stats.body.find(R"("isError":false)"), std::string::npos) << stats.body;
}

TEST(UpstreamToolEntries, SchemasAsSent) {
  struct Case {
    std::string tool;    // one element of the upstream's tools array
    std::string listed;  // its entry, or "" when it is skipped
  };
  const Case cases[] = {
      {R"({"name":"t"})", R"({"name":"u.t","description":"","inputSchema":{"type":"object"}})"},
      {R"({"name":"t","inputSchema":null})", R"({"name":"u.t","description":"","inputSchema":null})"},
      {R"({"name":"t","inputSchema":{"type":"string"}})",
       R"({"name":"u.t","description":"","inputSchema":{"type":"string"}})"},
      {R"({"name":"t","inputSchema":{"type":"object","properties":[1,2]}})",
       R"({"name":"u.t","description":"","inputSchema":{"properties":[1,2],"type":"object"}})"},
      {R"({"name":"t","inputSchema":{"properties":{"q":{}}}})",
       R"({"name":"u.t","description":"","inputSchema":{"properties":{"q":{}}}})"},
      {R"({"name":"t","inputSchema":"text","description":"d"})",
       R"({"name":"u.t","description":"d","inputSchema":"text"})"},
      {R"({"name":"t","inputSchema":[],"description":7})", R"({"name":"u.t","description":"","inputSchema":[]})"},
      {R"({"name":"t","inputSchema":0})", R"({"name":"u.t","description":"","inputSchema":0})"},
      {R"({"name":5,"inputSchema":{}})", ""},
      {R"("t")", ""},
  };
  for (const Case& c : cases) {
    auto tools = json::parse("[" + c.tool + "]");
    ASSERT_TRUE(tools) << c.tool;
    std::string listed = tools_json(upstream_tool_entries("u", tools->as_array()));
    EXPECT_EQ(listed, c.listed.empty() ? "[]" : "[" + c.listed + "]") << c.tool;
  }
}

config::McpUpstreamCfg upstream_at(std::string id, std::string url, std::optional<std::string> acl = std::nullopt) {
  config::McpUpstreamCfg u;
  u.id = std::move(id);
  u.url = std::move(url);
  u.acl = std::move(acl);
  return u;
}

TEST_F(McpEndpoint, UpstreamToolsAreListedAndCalled) {
  key_ = key_for("gh");
  FakeUpstream json_upstream([](UpstreamConn& c) -> asio::awaitable<void> {
    if (c.request().body.find("tools/list") != std::string::npos) {
      (void)co_await c.write(answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"search","description":"s",)"
                                          R"("inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},)"
                                          R"({"description":"no name"},{"name":"bad","inputSchema":null,"description":5}]}})"));
    } else {
      (void)co_await c.write(answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},)"
                                          R"({"type":"text","text":"b"}],"isError":true}})"));
    }
  });
  // An upstream that wants a session and answers in events.
  FakeUpstream session_upstream([](UpstreamConn& c) -> asio::awaitable<void> {
    const auto& r = c.request();
    if (r.body.find("\"initialize\"") != std::string::npos) {
      std::vector<std::pair<std::string, std::string>> h;
      h.emplace_back("Mcp-Session-Id", "s1");
      (void)co_await c.write(answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", std::move(h)));
    } else if (r.body.find("notifications/initialized") != std::string::npos) {
      (void)co_await c.write(answer(202, ""));
    } else if (!r.headers.get("mcp-session-id")) {
      (void)co_await c.write(answer(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no session"}})"));
    } else {
      std::vector<std::pair<std::string, std::string>> h;
      h.emplace_back("Content-Type", "text/event-stream");
      std::string events = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                           "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"files.read\"}]}}\n\n";
      (void)co_await c.write(head(200, std::move(h)) + events);
    }
  });
  FakeUpstream hanging([](UpstreamConn& c) -> asio::awaitable<void> { co_await c.wait_client_close(); });
  FakeUpstream html([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(500, "<html>")); });
  auto slow = upstream_at("slow", hanging.url("/mcp"));
  slow.timeout_ms = 200;
  set_upstreams({upstream_at("gh", json_upstream.url("/mcp"), "mcp-github"), upstream_at("fs", session_upstream.url("/mcp")),
                 slow, upstream_at("html", html.url("/mcp")),
                 upstream_at("cred", "http://user@127.0.0.1:1/mcp")});
  net::Response listed = post(R"({"id":1,"method":"tools/list"})");
  auto doc = json::parse(listed.body);
  ASSERT_TRUE(doc) << listed.body;
  std::vector<std::string> names;
  for (const auto& t : (*doc)["result"]["tools"].as_array()) names.push_back(t["name"].as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"zelm_scan", "gh.search", "gh.bad", "fs.files.read"}));
  EXPECT_NE(listed.body.find(R"({"name":"gh.bad","description":"","inputSchema":null})"), std::string::npos)
      << listed.body;
  EXPECT_TRUE(html.requests().empty()) << "a caller without the entry sends nothing";

  net::Response failed = post(R"({"id":2,"method":"tools/call","params":{"name":"gh.search","arguments":{"q":1}}})");
  EXPECT_EQ(failed.body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"a\nb","type":"text"}],"isError":true}})");
  auto seen = json_upstream.requests().back();
  EXPECT_EQ(seen.body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"q":1}}})");
  EXPECT_EQ(seen.headers.get("accept"), "application/json, text/event-stream");
  EXPECT_EQ(audit_messages().back(), "mcp.upstream gh.search");

  net::Response timed_out = post(R"({"id":3,"method":"tools/call","params":{"name":"slow.x"}})");
  EXPECT_NE(timed_out.body.find(R"("code":-32603,"message":"upstream 'slow': )"), std::string::npos) << timed_out.body;
}

}  // namespace
}  // namespace zelm::mcp
