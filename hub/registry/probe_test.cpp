/*
 * Runs probe_backend against a scripted local HTTP server and compares the resulting Probe with
 * the expected one. A Script maps request lines to complete responses; the fixture's run() starts
 * a new server for it, points a backend there and blocks until the probe ends. Afterwards the
 * server's recorded requests show which calls were made and what they carried. The runtime and the
 * client are shared by the runs of one test.
 */
#include "hub/registry/probe.h"

#include <gtest/gtest.h>

#include <map>

#include "net/runtime/test_support.h"
#include "net/testing/fake_upstream.h"

namespace zelm::registry::probe {
namespace {

namespace asio = boost::asio;
namespace fake = pipeline::testing;

// Answers by "<method> <target>"; anything else 404.
struct Script {
  // The key is the method, a space and the target with its query, as in "GET /v1/models"; the
  // value is a full response made by fake::answer().
  std::map<std::string, std::string> answers;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtime::testing::start_runtime(2);
    auto client = net::HttpClient::create(runtime_->io().get_executor());
    ASSERT_TRUE(client);
    http_ = std::move(*client);
  }

  // Each call replaces `upstream_`, so requests() afterwards covers the latest run only. The
  // handler holds its own copy of the script and does not depend on the caller's temporary.
  Probe run(const Script& script, BackendKind kind = BackendKind::OpenAi, AuthScheme auth = NoAuth{}) {
    upstream_ = std::make_unique<fake::FakeUpstream>([script](fake::UpstreamConn& conn) -> asio::awaitable<void> {
      std::string key = conn.request().method + " " + conn.request().target;
      auto it = script.answers.find(key);
      // Named: g++ 12 destroys some temporaries of a co_await expression twice.
      std::string reply = it != script.answers.end() ? it->second : fake::answer(404, "not found");
      co_await conn.write(reply);
    });
    Backend b;
    b.id = "b";
    b.kind = kind;
    // The extra slashes check the trimming in probe_backend: left in place, they would end up in
    // the target, no key would match and the answer would be 404.
    b.base_url = upstream_->origin() + "//";
    b.auth = std::move(auth);
    // `b` is passed by reference to a coroutine, which is fine here because block_on() returns
    // only after it has finished.
    return runtime_->block_on(probe_backend(b, *http_, *secrets_));
  }

  // Declared first and so destroyed last: the client and the server go before the runtime whose
  // executor the client was created on.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<net::HttpClient> http_;
  std::shared_ptr<const secrets::Secrets> secrets_ = secrets::make_default_secrets();
  std::unique_ptr<fake::FakeUpstream> upstream_;
};

TEST_F(ProbeTest, Outcomes) {
  // Holds a duplicate, an object without an id and a bare number, so only "a" and "b" may come
  // out, sorted.
  const std::string listing = fake::answer(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"name":"x"},7]})");
  struct Case {
    const char* name;
    Script script;
    BackendKind kind;
    bool ok;
    // An empty `wire` or `error` is an expectation too: the Probe's member must be unset.
    std::optional<std::string> wire;
    std::optional<std::string> error;
  };
  // A path absent from the script answers 404, which rules its dialect out; that is how a case
  // singles out one path. The same 400 from the chat path succeeds with a listing and fails
  // without one. An empty refusal body leaves a space after the status, as in "400 ,". In the
  // redirect case the 302 itself must appear in the summary, where following it would have led to
  // a different target.
  const Case cases[] = {
      {"chat answers", {{{"GET /v1/models", listing}, {"POST /v1/chat/completions", fake::answer(200, "{}")}}},
       BackendKind::OpenAi, true, "openai-chat", std::nullopt},
      {"messages answers",
       {{{"GET /v1/models", listing}, {"POST /v1/messages", fake::answer(200, "{}")}}},
       BackendKind::OpenAi, true, "anthropic", std::nullopt},
      {"one refusal with a listing",
       {{{"GET /v1/models", listing}, {"POST /v1/chat/completions", fake::answer(400, "bad   model\nname")}}},
       BackendKind::OpenAi, true, "openai-chat",
       "models: ok, chat/completions: 400 bad model name, messages: 404 not found"},
      {"one refusal without a listing", {{{"POST /v1/chat/completions", fake::answer(400, "")}}}, BackendKind::OpenAi,
       false, std::nullopt, "no known dialect answered (models: 404, chat/completions: 400 , messages: 404 not found)"},
      {"both refuse alike",
       {{{"GET /v1/models", listing},
         {"POST /v1/chat/completions", fake::answer(422, "")},
         {"POST /v1/messages", fake::answer(422, "")}}},
       BackendKind::OpenAi, false, std::nullopt,
       "2 completion paths answered alike; no dialect singled out (models: ok, chat/completions: 422 , messages: 422 )"},
      {"unauthorized listing", {{{"GET /v1/models", fake::answer(401, "")}}}, BackendKind::OpenAi, false, std::nullopt,
       "unauthorized (401)"},
      {"foundry 404 listing", {}, BackendKind::Foundry, true, "openai-chat", std::nullopt},
      {"foundry 500 listing", {{{"GET /openai/models?api-version=2024-10-21", fake::answer(500, "")}}},
       BackendKind::Foundry, true, "openai-chat", std::nullopt},
      {"foundry 429 listing", {{{"GET /openai/models?api-version=2024-10-21", fake::answer(429, "slow down")}}},
       BackendKind::Foundry, true, "openai-chat", std::nullopt},
      {"foundry listing without ids", {{{"GET /openai/models?api-version=2024-10-21", fake::answer(200, "[]")}}},
       BackendKind::Foundry, true, "openai-chat", std::nullopt},
      {"foundry 403 listing", {{{"GET /openai/models?api-version=2024-10-21", fake::answer(403, "")}}},
       BackendKind::Foundry, false, std::nullopt, "unauthorized (403)"},
      {"redirect not followed",
       {{{"GET /v1/models", fake::answer(302, "", {{"Location", "http://127.0.0.1:1/steal"}})}}},
       BackendKind::OpenAi, false, std::nullopt,
       "no known dialect answered (models: 302, chat/completions: 404 not found, messages: 404 not found)"},
  };
  // The case name is added to each expectation because all cases share the same three lines.
  for (const Case& c : cases) {
    Probe p = run(c.script, c.kind);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    EXPECT_EQ(p.wire_detected, c.wire) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
  }
  // The chat case once more, this time for the model list and the traffic, which the table does
  // not compare.
  Probe listed = run({{{"GET /v1/models", listing}, {"POST /v1/chat/completions", fake::answer(200, "{}")}}});
  EXPECT_EQ(listed.models, (std::vector<std::string>{"a", "b"}));
  auto seen = upstream_->requests();
  // The listing and the chat attempt; its 200 must end the probe before "/v1/messages" is tried.
  ASSERT_EQ(seen.size(), 2u);
  // The members are in sorted order, so the text can be compared exactly, and the model is "a",
  // the first id after sorting.
  EXPECT_EQ(seen[1].body, R"({"max_completion_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"a"})");
}

TEST_F(ProbeTest, EndsEarlyWithoutAStaticForm) {
  Probe p = run({}, BackendKind::Bedrock, SigV4Auth{"r", "s"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "auth scheme has no static header form (probe unsupported)");
  // The server was running, so an empty record shows that the probe ended before its first call.
  EXPECT_TRUE(upstream_->requests().empty());
  Probe unset = run({}, BackendKind::OpenAi, BearerAuth{"ZELM_TEST_SURELY_UNSET_VAR"});
  EXPECT_FALSE(unset.ok);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(unset.error);
  EXPECT_TRUE(unset.error->starts_with("secret_ref env://ZELM_TEST_SURELY_UNSET_VAR: ")) << *unset.error;
}

TEST_F(ProbeTest, RefusedConnection) {
  upstream_.reset();
  Backend b;
  // Nothing is expected to listen on this port, so the listing call itself fails and its error
  // text becomes the Probe's.
  b.base_url = "http://127.0.0.1:1";
  Probe p = runtime_->block_on(probe_backend(b, *http_, *secrets_));
  EXPECT_EQ(p.error, std::optional<std::string>("connection refused"));
}

}  // namespace
}  // namespace zelm::registry::probe
