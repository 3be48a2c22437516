/*
 * Checks the search step from end to end: reading a reply, choosing the endpoint address, sending
 * the request and building the registry from configuration. The ReadReply tests need no network:
 * they parse a JSON text and hand the value to read_reply. The SearchStep tests share a fixture
 * whose loop serves both the providers and the coroutine that calls them, with fake upstreams on
 * the other end of the connection. Several expected values are whole serialized strings, so a
 * change to member order or wording in the serializer shows up here too.
 */
#include "hub/search/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/upstream/testing/fake_upstream.h"
#include "hub/upstream/testing/loop.h"

namespace zelm::search {
namespace {

namespace asio = boost::asio;
using pipeline::testing::answer;
using pipeline::testing::FakeUpstream;
using pipeline::testing::head;
using pipeline::testing::Loop;
using pipeline::testing::UpstreamConn;

// Without `raw` the mode stays absent rather than being set to Integrated, so these requests also
// exercise the absent case, which raw() treats as not raw.
SearchRequest request_for(std::string query, bool raw = false) {
  SearchRequest r;
  r.query = std::move(query);
  if (raw) r.mode = SearchMode::Raw;
  return r;
}

// The request always carries the query "q", which is why the serialized expectations below begin
// with "query":"q" although no reply contains it.
std::expected<SearchResponse, SearchError> reply(std::string_view text, bool raw = false) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_reply(*value, request_for("q", raw));
}

constexpr std::string_view kResults =
    R"({"type":"web_search_tool_result","content":[{"url":"https://a/","title":"A","page_age":"1 day"},)"
    R"({"url":""},{"title":"no url"},{"url":"https://b/"}]})";

TEST(ReadReply, ResultsTextAndCitations) {
  std::string text = std::string(R"({"stop_reason":"end_turn","content":[)") + std::string(kResults) +
                     R"(,{"type":"text","text":"one ","citations":[{"url":"https://a/","cited_text":"p1"},)"
                     R"({"url":"https://a/","cited_text":"p1"},{"url":"https://a/","cited_text":"p2"},)"
                     R"({"url":"https://a/","cited_text":"  "}]},{"type":"text","text":"two"}]})";
  auto got = reply(text);
  ASSERT_TRUE(got.has_value());
  // Comparing the whole text also proves what is absent: no score or source_type on either result,
  // and no published_at on b, which had no page_age.
  EXPECT_EQ(serialize_response(*got),
            R"({"query":"q","results":[{"title":"A","snippet":"p1 … p2","url":"https://a/","sourced":true,)"
            R"("published_at":"1 day"},{"title":"","snippet":"","url":"https://b/","sourced":true}],)"
            R"("synthesized_answer":"one two","backend":"anthropic","cached":false,"latency_ms":0,"request_id":""})");
  // The same reply read in raw mode still succeeds, but its text is not offered as an answer.
  auto raw = reply(text, true);
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->synthesized_answer.has_value());
}

TEST(ReadReply, PassagesAroundWhiteSpaceAreOne) {
  // A passage is dropped when it equals an earlier one once the white space around both is
  // ignored; a no-break space counts as white space. Whole passages are compared, not parts of
  // them: in the last case "a b" stays although "a" and "b" are already there, while the second
  // "b" goes.
  struct Case {
    std::vector<std::string> cited;  // JSON string literals, in order
    std::string snippet;
  };
  const Case cases[] = {
      {{R"("alpha")", R"(" alpha ")", R"("beta")"}, "alpha … beta"},
      {{R"("alpha")", R"("alpha\n")", R"("\talpha")", R"("\u00a0alpha")"}, "alpha"},
      {{R"(" alpha ")", R"("alpha")"}, " alpha "},  // the first is kept as cited
      {{R"("a")", R"("b")", R"("a b")", R"("b")"}, "a … b … a b"},
  };
  for (const Case& c : cases) {
    std::string citations;
    for (const std::string& t : c.cited) {
      citations += std::string(citations.empty() ? "" : ",") + R"({"url":"u","cited_text":)" + t + "}";
    }
    std::string text = R"({"content":[{"type":"web_search_tool_result","content":[{"url":"u"}]},)"
                       R"({"type":"text","text":"x","citations":[)" + citations + "]}]}";
    auto got = reply(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->results.at(0).snippet, c.snippet) << text;
  }
}

TEST(ReadReply, SnippetsAreCutAtFiveHundredCharacters) {
  std::string passage(300, 'x');
  // The second passage starts with é so that it differs from the first; two equal passages would
  // be merged and the limit never reached.
  std::string text = R"({"content":[{"type":"web_search_tool_result","content":[{"url":"u"}]},)"
                     R"({"type":"text","text":"","citations":[{"url":"u","cited_text":")" +
                     passage + R"("},{"url":"u","cited_text":"é)" + passage + R"("}]}]})";
  auto got = reply(text);
  ASSERT_TRUE(got.has_value());
  // The first passage takes 300 characters, the separator 3 and é 1, so 500 - 300 - 4 = 196 x's
  // remain. The limit counts characters, not bytes: in UTF-8 the … takes 3 bytes and é takes 2, so
  // this string is 503 bytes long.
  std::string want = passage + " … é" + std::string(500 - 300 - 4, 'x');
  EXPECT_EQ(got->results.at(0).snippet, want);
  EXPECT_EQ(got->synthesized_answer, std::nullopt) << "an empty text piece still leaves no answer";
}

TEST(ReadReply, OutcomesByCase) {
  // A row with `error` set expects a failure, and its `results` and `answer` are then not looked
  // at. A row without one expects success with exactly that many results and that answer.
  struct Case {
    const char* why;
    const char* reply;
    std::optional<SearchError> error;
    std::size_t results = 0;
    std::optional<std::string> answer = std::nullopt;
  };
  // Status, retry_after and ms keep their defaults. As the comparison below covers the whole
  // SearchError, a row also checks that read_reply leaves those members alone.
  auto error = [](SearchErrorKind kind, std::string message) {
    SearchError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  };
  auto up = [&error](std::string code) { return error(SearchErrorKind::Upstream, std::move(code)); };
  auto inc = [&error](std::string why) { return error(SearchErrorKind::Incomplete, std::move(why)); };
  // The rows fix an order of precedence. A result list, even one with no entries, makes the reply
  // a success and outweighs error blocks beside it. An error block alone gives Upstream with its
  // code, or "unknown" when no code can be read. Text alone counts only when it is not blank and
  // the stop reason is end_turn; it then becomes a single result. Whatever is left is Incomplete
  // with the stop reason, or "unknown" when that is missing or not a string, as with the 7.
  Case cases[] = {
      {"empty results with text", R"({"content":[{"type":"web_search_tool_result","content":[]},{"type":"text","text":"t"}]})",
       std::nullopt, 0, "t"},
      {"an error block alone", R"({"content":[{"type":"web_search_tool_result","content":{"error_code":"max_uses_exceeded"}}]})",
       up("max_uses_exceeded")},
      {"results win over errors",
       R"({"stop_reason":"end_turn","content":[{"type":"web_search_tool_result","content":{"error_code":"unavailable"}},)"
       R"({"type":"web_search_tool_result","content":[{"url":"u"}]}]})",
       std::nullopt, 1},
      {"an error without a code", R"({"content":[{"type":"web_search_tool_result","content":{"x":1}}]})", up("unknown")},
      {"a block without content", R"({"content":[{"type":"web_search_tool_result"}]})", up("unknown")},
      {"text only, end_turn", R"({"stop_reason":"end_turn","content":[{"type":"text","text":"hi"}]})", std::nullopt, 1,
       "hi"},
      {"white space only", R"({"stop_reason":"end_turn","content":[{"type":"text","text":" \n"}]})", inc("end_turn")},
      {"refusal", R"({"stop_reason":"refusal","content":[{"type":"text","text":"no"}]})", inc("refusal")},
      {"not an object", "[1]", inc("unknown")},
      {"no content", R"({"stop_reason":"max_tokens"})", inc("max_tokens")},
      {"empty content", R"({"content":[],"stop_reason":7})", inc("unknown")},
      {"blocks without a type are skipped", R"({"stop_reason":"end_turn","content":[1,{"type":3},{"type":"text","text":"a"}]})",
       std::nullopt, 1, "a"},
  };
  for (const auto& c : cases) {
    auto got = reply(c.reply);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), *c.error) << c.why;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.why << ": " << display(got.error());
    EXPECT_EQ(got->results.size(), c.results) << c.why;
    EXPECT_EQ(got->synthesized_answer, c.answer) << c.why;
  }
  // Shows the single result made from text alone: the text serves as both snippet and answer, and
  // `sourced` is false so that a caller can tell it from a page that was found.
  auto unsourced = reply(R"({"stop_reason":"end_turn","content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(serialize_response(*unsourced),
            R"({"query":"q","results":[{"title":"Unsourced answer","snippet":"hi","url":"","sourced":false}],)"
            R"("synthesized_answer":"hi","backend":"anthropic","cached":false,"latency_ms":0,"request_id":""})");
}

TEST(MessagesEndpoint, BuiltInHostOrTheVariable) {
  // Each call passes its own set of variables, so the cases cannot affect one another.
  auto endpoint = [](std::map<std::string, std::string> vars) { return messages_endpoint(config::fixed_env(std::move(vars))); };
  EXPECT_EQ(endpoint({}).value(), "https://api.anthropic.com/v1/messages");
  // A slash at the end of the base does not double up before v1, and the next case shows that a
  // path in the base is kept in front of it.
  EXPECT_EQ(endpoint({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"}}).value(), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(endpoint({{"ANTHROPIC_BASE_URL", "https://example.test/base"}}).value(), "https://example.test/base/v1/messages");
  EXPECT_EQ(endpoint({{"ANTHROPIC_BASE_URL", "http://localhost:8"}}).value(), "http://localhost:8/v1/messages");
  auto plain = endpoint({{"ANTHROPIC_BASE_URL", "http://example.test"}});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(),
            "ANTHROPIC_BASE_URL: plain http is allowed only to a loopback host (got host example.test)");
  auto bad = endpoint({{"ANTHROPIC_BASE_URL", "ftp://x"}});
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is fixed; the rest of the wording may change without breaking this test.
  EXPECT_TRUE(bad.error().message().starts_with("ANTHROPIC_BASE_URL: ")) << bad.error().message();
}

// Runs searches to completion from plain test code. Providers are built on loop_'s executor and
// search() runs on the same loop, so the two must stay together. GoogleTest creates a fresh
// fixture for each test, hence a fresh loop.
class SearchStep : public ::testing::Test {
 protected:
  // The provider is registered as "anthropic" whatever `default_backend` says, so passing another
  // name gives a registry whose default matches nothing.
  SearchRegistry registry_for(const std::string& endpoint, std::optional<std::string> default_backend = "anthropic") {
    SearchRegistry r;
    r.providers.push_back(new_provider(loop_.executor(), "sk-test", "m1", endpoint).value());
    r.default_backend = std::move(default_backend);
    return r;
  }
  std::expected<SearchResponse, SearchError> search(const SearchRegistry& r, SearchRequest request) {
    // The lambda captures nothing and takes its inputs as parameters, so the request lives in the
    // coroutine frame. The registry is passed by reference and must outlive the run; a temporary
    // made in the caller's expression does.
    return loop_.run([](const SearchRegistry& reg, SearchRequest req)
                         -> asio::awaitable<std::expected<SearchResponse, SearchError>> {
      co_return co_await anthropic_web_search(reg, req);
    }(r, std::move(request)));
  }
  Loop loop_;
};

TEST_F(SearchStep, SendsTheFixedRequestAndReadsTheReply) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"hi"}]})"));
  });
  // The spaces around the query are deliberate input: they must come back unchanged in the
  // response and go out unchanged in the prompt.
  auto got = search(registry_for(up.url("/v1/messages")), request_for(" q "));
  ASSERT_TRUE(got.has_value()) << display(got.error());
  EXPECT_EQ(got->query, " q ");
  auto seen = up.requests();
  // One search sends exactly one request. This is an ASSERT because the lines below index the
  // first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].headers.get("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].headers.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  // The body is compared as one string, with the keys of each object in alphabetical order. The
  // two spaces after "for:" are one from the prompt and one from the query " q ".
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":1500,"messages":[{"content":"Search the web for:  q ","role":"user"}],"model":"m1",)"
            R"("system":"You are the search step behind a web search API. The user message is a query that the caller )"
            R"(wants run against the live web. Call the web_search tool once before you write anything, even when you )"
            R"(think you already know the answer: the caller needs current sources it can cite, and an answer from )"
            R"(memory gives it none. Then answer from what the search returned.",)"
            R"("tool_choice":{"type":"any"},"tools":[{"max_uses":1,"name":"web_search","type":"web_search_20250305"}]})");
}

TEST_F(SearchStep, FailuresByCase) {
  // Captured by reference in the `overloaded` handler; being declared first, it is destroyed after
  // that server.
  std::string long_body(2000, 'e');
  FakeUpstream limited([](UpstreamConn& c) -> asio::awaitable<void> {
    std::vector<std::pair<std::string, std::string>> h;
    h.emplace_back("Retry-After", "7");
    (void)co_await c.write(answer(429, "slow", std::move(h)));
  });
  FakeUpstream overloaded([&long_body](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(529, long_body));
  });
  FakeUpstream not_json([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "<html>")); });
  // The status is 200 but the body breaks off inside the object. The expected kind is Transport,
  // not the Backend kind that the complete but unparsable "<html>" reply gets.
  FakeUpstream cut([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, 100) + R"({"content":)");
  });
  auto limited_got = search(registry_for(limited.url("/v1/messages")), request_for("q"));
  ASSERT_FALSE(limited_got.has_value());
  EXPECT_EQ(limited_got.error().kind, SearchErrorKind::HttpStatus);
  EXPECT_EQ(limited_got.error().status, 429);
  // The header value is kept as text, not turned into a number.
  EXPECT_EQ(limited_got.error().retry_after, "7");
  EXPECT_EQ(limited_got.error().message, "slow");
  auto overloaded_got = search(registry_for(overloaded.url("/v1/messages")), request_for("q"));
  ASSERT_FALSE(overloaded_got.has_value());
  // The 2000-character body is cut to its first 400 characters.
  EXPECT_EQ(overloaded_got.error().message, std::string(400, 'e'));
  auto not_json_got = search(registry_for(not_json.url("/v1/messages")), request_for("q"));
  ASSERT_FALSE(not_json_got.has_value());
  EXPECT_EQ(not_json_got.error().kind, SearchErrorKind::Backend);
  EXPECT_TRUE(not_json_got.error().message.starts_with("parse: ")) << not_json_got.error().message;
  auto cut_got = search(registry_for(cut.url("/v1/messages")), request_for("q"));
  ASSERT_FALSE(cut_got.has_value());
  EXPECT_EQ(cut_got.error().kind, SearchErrorKind::Transport) << display(cut_got.error());
  // Relies on nothing listening on port 1 of the loopback address, so the connection fails before
  // any reply and the message starts with "send: " instead of "parse: ".
  auto refused = search(registry_for("http://127.0.0.1:1/v1/messages"), request_for("q"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SearchErrorKind::Transport);
  EXPECT_TRUE(refused.error().message.starts_with("send: ")) << refused.error().message;
}

TEST_F(SearchStep, ProviderChoice) {
  // Both the default and the preferred name are set, yet with no provider registered neither can
  // match.
  SearchRegistry empty;
  empty.default_backend = "anthropic";
  SearchRequest preferred = request_for("q");
  preferred.preferred_backend = "anthropic";
  EXPECT_EQ(search(empty, preferred).error().kind, SearchErrorKind::NoBackend);
  // With no preference the default "web" is looked up and finds nothing, while asking for
  // "anthropic" by name still works. The address is never contacted, since select_provider only
  // looks in the registry.
  SearchRegistry other = registry_for("http://127.0.0.1:1/v1/messages", "web");
  EXPECT_EQ(select_provider(other, std::nullopt), nullptr);
  EXPECT_NE(select_provider(other, "anthropic"), nullptr);
  // A preferred name that matches nothing is an error; the one registered provider is not used in
  // its place.
  SearchRequest wrong = request_for("q");
  wrong.preferred_backend = "other";
  EXPECT_EQ(search(other, wrong).error().kind, SearchErrorKind::NoBackend);
}

TEST_F(SearchStep, BuildRegistryByCase) {
  auto build = [this](config::SearchCfg cfg, std::map<std::string, std::string> env = {}) {
    return build_registry(cfg, config::fixed_env(std::move(env)), loop_.executor(), "http://127.0.0.1:1/v1/messages");
  };
  auto entry = [](std::string id, std::string backend, std::optional<std::string> key) {
    config::SearchProviderCfg e;
    e.id = std::move(id);
    e.backend = std::move(backend);
    e.api_key = std::move(key);
    return e;
  };
  config::SearchCfg none;
  auto empty = build(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->providers.empty());
  EXPECT_EQ(empty->default_backend, std::nullopt);

  config::SearchCfg unknown;
  // Backend names are case-sensitive. The entry has no key either, yet the unknown backend is what
  // gets reported, and it fails the whole build.
  unknown.providers = {entry("web", "Anthropic", std::nullopt)};
  EXPECT_EQ(build(unknown).error().message(), "search provider web: unknown backend `Anthropic` (known: anthropic)");

  config::SearchCfg keyless;
  keyless.providers = {entry("web", "anthropic", std::nullopt), entry("b", "anthropic", "$EMPTY")};
  // Neither entry yields a provider, but that is no error. The default is then the first entry's
  // id, unlike the case below where providers exist.
  auto skipped = build(keyless, {{"EMPTY", ""}});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->providers.empty());
  EXPECT_EQ(skipped->default_backend, "web");

  config::SearchCfg two;
  two.providers = {entry("web", "anthropic", "$KEY"), entry("b", "anthropic", "literal")};
  two.providers[1].model = "";
  // A key starting with $ is looked up among the variables, so the first provider gets "from-env".
  // Its model was left unset and takes the built-in name, while the model set on the second entry
  // is kept as given.
  auto built = build(two, {{"KEY", "from-env"}});
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->providers.size(), 2u);
  EXPECT_EQ(built->providers[0]->api_key, "from-env");
  EXPECT_EQ(built->providers[0]->model, "claude-haiku-4-5");
  EXPECT_EQ(built->providers[1]->model, "");
  EXPECT_EQ(built->default_backend, "anthropic") << "with providers and no default, the name every row carries";
  auto rows = provider_rows(*built);
  ASSERT_EQ(rows.size(), 2u);
  // Rows are matched to the default by backend name, and both carry "anthropic", so both are
  // marked. The configured ids "web" and "b" do not appear as row ids.
  EXPECT_TRUE(rows[0].is_default && rows[1].is_default);
  EXPECT_EQ(rows[0].id, "anthropic");
  EXPECT_EQ(rows[0].modes, (std::vector<SearchMode>{SearchMode::Integrated}));
  EXPECT_EQ(rows[0].cost_per_1k_usd, 13.0);

  // A configured default is kept even when it is an entry's id and not a provider name, so the
  // first row is no longer marked.
  two.default_backend = "web";
  auto other_default = build(two, {{"KEY", "k"}});
  ASSERT_TRUE(other_default.has_value());
  EXPECT_EQ(other_default->default_backend, "web");
  EXPECT_FALSE(provider_rows(*other_default)[0].is_default);
}

}  // namespace
}  // namespace zelm::search
