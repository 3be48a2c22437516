#include "hub/upstream/proxy_call.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "hub/upstream/testing/fake_upstream.h"
#include "hub/upstream/testing/loop.h"

namespace zelm::pipeline::proxy {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::answer;
using pipeline::testing::chunk;
using pipeline::testing::FakeUpstream;
using pipeline::testing::Gate;
using pipeline::testing::head;
using pipeline::testing::kLastChunk;
using pipeline::testing::Loop;
using pipeline::testing::make_gate;
using pipeline::testing::UpstreamConn;
namespace asio = boost::asio;

ProxyConnectorEntry entry(bool pinned, config::ConnectorWireFormat format = config::ConnectorWireFormat::Passthrough) {
  ProxyConnectorEntry e;
  e.upstream_url = "http://127.0.0.1:9/v1";
  e.model = pinned ? "configured-model" : "conn";
  e.pinned = pinned;
  e.wire_format = format;
  return e;
}

// One header pair (built outside brace-initialised arrays, which g++ 12
// mishandles inside coroutines).
std::vector<std::pair<std::string, std::string>> one_header(std::string name, std::string value) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back(std::move(name), std::move(value));
  return out;
}

// ---- body preparation -------------------------------------------------------

TEST(TranslateRequestBody, PinnedBodiesByCase) {
  struct Case {
    const char* why;
    std::string body;
    std::optional<std::string> model;
    std::string sent;
  } cases[] = {
      {"members re-serialised compact and sorted", R"({"b": 1, "model": "x", "a": [true]})", std::nullopt,
       R"({"a":[true],"b":1,"model":"configured-model"})"},
      {"the caller's model wins over the configured one", R"({"model":"x"})", "alias-1", R"({"model":"alias-1"})"},
      {"a model of another type is replaced too", R"({"model": 7})", std::nullopt, R"({"model":"configured-model"})"},
      {"an object without a model goes out as received", "{ \"a\" : 1 }", std::nullopt, "{ \"a\" : 1 }"},
      {"an array is not checked", R"([{"model":"x"}])", std::nullopt, R"([{"model":"x"}])"},
      {"plain text is not checked", "hello", std::nullopt, "hello"},
      {"an empty body is not checked", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = translate_request_body(entry(true), c.body, c.model);
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(got->bytes, c.sent) << c.why;
    EXPECT_FALSE(got->options) << c.why << ": nothing to translate, no options";
  }
}

TEST(TranslateRequestBody, PinnedBodyThatLooksLikeAnObjectButDoesNotParseIsRefused) {
  for (std::string body : {std::string(R"({"model": "x", )"), std::string("\xEF\xBB\xBF{\"model\":\"x\"}"),
                           std::string(" \f{\"a\":1,\"a\":2}")}) {
    auto got = translate_request_body(entry(true), body, std::nullopt);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message.starts_with("pinned passthrough: the body looks like a JSON object but does not parse ("))
        << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with("); a body the pin cannot check is not forwarded"))
        << got.error().message;
  }
  auto truncated = translate_request_body(entry(true), R"({"model":)", std::nullopt);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message,
            "pinned passthrough: the body looks like a JSON object but does not parse (EOF while parsing a value at "
            "line 1 column 9); a body the pin cannot check is not forwarded");
}

TEST(TranslateRequestBody, UnpinnedPassthroughSendsAnyBodyUnchanged) {
  auto got = translate_request_body(entry(false), "{not json", std::string("alias"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "{not json");
  EXPECT_FALSE(got->options) << "nothing to translate, no options";
}

TEST(TranslateRequestBody, OpenAiBodiesAreTranslated) {
  auto e = entry(true, config::ConnectorWireFormat::OpenAi);
  auto got = translate_request_body(e, R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                                    std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->bytes.find(R"("model":"configured-model")"), std::string::npos) << got->bytes;
  EXPECT_NE(got->bytes.find(R"("messages":[)"), std::string::npos) << got->bytes;
  ASSERT_TRUE(got->options) << "the answer is translated with them";
  EXPECT_EQ(got->options->model, "configured-model");
  EXPECT_TRUE(got->options->pin_model);
  auto bad = translate_request_body(e, "[1]", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "wire_format=openai request translation: schema mismatch: request must be a JSON object");
  auto broken = translate_request_body(e, "{", std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("wire_format=openai request translation: invalid JSON: "));
}

// ---- the calls --------------------------------------------------------------

class ProxyCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<const ProxyRegistry> registry(const std::string& url, config::ConnectorWireFormat format =
                                                                            config::ConnectorWireFormat::Passthrough,
                                                ClientLimits limits = {}) {
    config::ProxyConnectorCfg row;
    row.id = "c";
    row.upstream_url = url;
    row.upstream_headers = {{"x-api-key", "hub-key"}, {"content-type", "application/json"}};
    row.wire_format = format;
    auto built = build_client({row}, startup_resolver(config::fixed_env({})), loop_.executor(), limits);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  std::expected<std::string, CallError> whole(const ProxyRegistry& r, std::string body = "{}",
                                              CallOptions options = {}) {
    return loop_.run(call_connector(r, "c", std::move(body), std::nullopt, std::move(options)));
  }

  std::expected<std::unique_ptr<ChunkReceiver>, CallError> streamed(const ProxyRegistry& r, std::string body = "{}") {
    return loop_.run(call_connector_stream(r, r.connectors.at("c"), "c", std::move(body), std::nullopt));
  }

  // Every item until the end; an error item as "<error ...>".
  std::vector<std::string> drain(ChunkReceiver& rx) {
    return loop_.run([](ChunkReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await rx.next()) out.push_back(*item ? std::string(***item) : "<error " + item->error() + ">");
      co_return out;
    }(rx));
  }

  Loop loop_;
};

TEST_F(ProxyCallTest, WholeCallPostsThePreparedBodyWithTheConfiguredHeadersOnly) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "fine")); });
  auto r = registry(up.url("/v1/messages"));
  auto got = whole(*r, R"({"model":"m"})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "fine");
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].headers.get("x-api-key"), "hub-key");
  EXPECT_EQ(seen[0].headers.get("accept"), "*/*");
  EXPECT_FALSE(seen[0].headers.contains("user-agent"));
  EXPECT_FALSE(seen[0].headers.contains("accept-encoding"));
}

TEST_F(ProxyCallTest, EmptyAnswerIsAnEmptyBody) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "")); });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST_F(ProxyCallTest, MissingConnectorIsNotFound) {
  auto r = registry("http://127.0.0.1:9/v1");
  auto got = loop_.run(call_connector(*r, "other", "{}", std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::NotFound);
  EXPECT_EQ(got.error().text(), "proxy connector other not found");
}

TEST_F(ProxyCallTest, ErrorStatusCarriesStatusReasonAndBody) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(404, "nope")); });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::Status);
  EXPECT_EQ(got.error().status, 404u);
  EXPECT_EQ(got.error().text(), "proxy connector c upstream returned 404 Not Found: nope");
}

TEST_F(ProxyCallTest, ErrorBodyQuotedInTheTextIsBounded) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(500, std::string(1 << 20, 'e')));
  });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().text();
  EXPECT_TRUE(text.starts_with("proxy connector c upstream returned 500 Internal Server Error: eeee"));
  EXPECT_TRUE(text.ends_with("...(truncated)"));
  EXPECT_LE(text.size(), kErrorBodyKeep + 100);
}

TEST_F(ProxyCallTest, InvalidUtf8InTheErrorBodyBecomesReplacementCharacters) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(503, "a\xFF" "b")); });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "proxy connector c upstream returned 503 Service Unavailable: a\xEF\xBF\xBD" "b");
}

TEST_F(ProxyCallTest, AnswerOverTheBodyLimitFailsInsteadOfFillingMemory) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(200, std::string(5000, 'x')));
  });
  auto got = whole(*registry(up.url("/v1"), config::ConnectorWireFormat::Passthrough, {.max_body_bytes = 1000}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::TooLarge);
  EXPECT_EQ(got.error().text(), "proxy connector c upstream answer is larger than the body limit of 1000 bytes");
}

TEST_F(ProxyCallTest, RefusedConnectionIsASendFailureWithARedactedUrl) {
  std::string url;
  {
    FakeUpstream gone([](UpstreamConn&) -> asio::awaitable<void> { co_return; });
    url = gone.url("/v1?api_key=s3cret&x=1");
  }
  auto got = whole(*registry(url));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::Send);
  const std::string text = got.error().text();
  EXPECT_TRUE(text.starts_with("proxy connector c upstream send to http://127.0.0.1:")) << text;
  EXPECT_NE(text.find("/v1?api_key=REDACTED&x=1: "), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// The three ways an upstream can go silent, run at once so the test waits
// for the idle time-out only once.
TEST_F(ProxyCallTest, SilentUpstreamsTimeOut) {
  auto gate = make_gate();
  FakeUpstream up([gate](UpstreamConn& c) -> asio::awaitable<void> {
    if (c.request().target == "/stall") (void)co_await c.write(head(200, {}, 100) + "only part");
    if (c.request().target == "/stall-stream") (void)co_await c.write(head(200, {}, std::nullopt, true) + chunk("first"));
    (void)co_await gate->wait(60s);  // "/hang": not even a head
  });
  const ClientLimits limits{.idle_timeout = 1s};
  auto hang = registry(up.url("/hang"), config::ConnectorWireFormat::Passthrough, limits);
  auto stall = registry(up.url("/stall"), config::ConnectorWireFormat::Passthrough, limits);
  auto stall_stream = registry(up.url("/stall-stream"), config::ConnectorWireFormat::Passthrough, limits);
  auto f_hang = asio::co_spawn(loop_.io(), call_connector(*hang, "c", "{}", std::nullopt), asio::use_future);
  auto f_stall = asio::co_spawn(loop_.io(), call_connector(*stall, "c", "{}", std::nullopt), asio::use_future);
  auto f_stream = asio::co_spawn(
      loop_.io(), call_connector_stream(*stall_stream, stall_stream->connectors.at("c"), "c", "{}", std::nullopt),
      asio::use_future);

  auto got_hang = f_hang.get();
  ASSERT_FALSE(got_hang.has_value());
  EXPECT_EQ(got_hang.error().failure, CallFailure::Send);
  EXPECT_TRUE(got_hang.error().text().starts_with("proxy connector c upstream send to ")) << got_hang.error().text();

  auto got_stall = f_stall.get();
  ASSERT_FALSE(got_stall.has_value());
  EXPECT_EQ(got_stall.error().failure, CallFailure::ReadBody);
  EXPECT_TRUE(got_stall.error().text().starts_with("proxy connector c read response body: ")) << got_stall.error().text();

  auto rx = f_stream.get();
  ASSERT_TRUE(rx.has_value());
  auto items = drain(**rx);
  gate->set();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "first");
  EXPECT_TRUE(items[1].starts_with("<error ")) << items[1];
}

TEST_F(ProxyCallTest, UpstreamThatClosesMidChunkFailsTheRead) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true) + chunk("hello") + "20\r\nshort");
  });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::ReadBody);
}

TEST_F(ProxyCallTest, InterimStatusAsTheFinalAnswerIsRefused) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write("HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\nraw bytes");
  });
  auto got = whole(*registry(up.url("/v1")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::Interim) << got.error().text();
  EXPECT_EQ(got.error().text(), "proxy connector c upstream sent the interim status 101 as its answer");
}

TEST_F(ProxyCallTest, OpenAiWholeAnswerIsTranslatedBack) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(
        200, R"({"id":"chatcmpl-1","model":"gpt-x","choices":[{"message":{"role":"assistant","content":"hi there"},)"
             R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  });
  auto r = registry(up.url("/v1/chat/completions"), config::ConnectorWireFormat::OpenAi);
  auto got = whole(*r, R"({"model":"claude","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->find(R"("type":"message")"), std::string::npos) << *got;
  EXPECT_NE(got->find("hi there"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("stop_reason":"end_turn")"), std::string::npos) << *got;
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("messages":[{"content":"hi","role":"user"}])"), std::string::npos) << seen[0].body;
}

TEST_F(ProxyCallTest, OpenAiAnswerThatIsNotJsonFailsTranslation) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "[]")); });
  auto got = whole(*registry(up.url("/v1"), config::ConnectorWireFormat::OpenAi), R"({"messages":[]})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::Translate);
  EXPECT_EQ(got.error().text(), "wire_format=openai response translation: schema mismatch: response must be a JSON object");
}

TEST_F(ProxyCallTest, RedirectOnTheSameOriginKeepsHeadersAndBody) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    if (c.request().target == "/a") {
      (void)co_await c.write(answer(307, "", one_header("Location", "/b")));
    } else {
      (void)co_await c.write(answer(200, "at b"));
    }
  });
  auto got = whole(*registry(up.url("/a")), "payload");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "at b");
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_EQ(seen[1].headers.get("x-api-key"), "hub-key");
}

TEST_F(ProxyCallTest, RedirectToAnotherOriginIsNotFollowed) {
  FakeUpstream other([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "elsewhere")); });
  const std::string target = other.url("/landing?api_key=k");
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    FakeUpstream up([target, status](UpstreamConn& c) -> asio::awaitable<void> {
      (void)co_await c.write(answer(status, "", one_header("Location", target)));
    });
    auto got = whole(*registry(up.url("/a")), "payload");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().failure, CallFailure::Redirect);
    EXPECT_EQ(got.error().status, status);
    EXPECT_EQ(got.error().text(), fmt::format("proxy connector c upstream redirected with {} {} to another origin ({})",
                                              status, reason_phrase(status), redact_url(target)));
    EXPECT_EQ(up.requests().size(), 1u);
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ProxyCallTest, RedirectLoopStopsAfterTenHops) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(308, "", one_header("Location", "/again")));
  });
  auto got = whole(*registry(up.url("/a")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().failure, CallFailure::Send);
  EXPECT_TRUE(got.error().text().ends_with(": more than 10 redirects")) << got.error().text();
  EXPECT_EQ(up.requests().size(), 11u);
}

TEST_F(ProxyCallTest, DialPolicyCanRefuseAUrl) {
  auto r = registry("http://127.0.0.1:9/v1");
  CallOptions options;
  options.dial = [](std::string_view, net::ClientRequest&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("host not admitted"));
  };
  auto got = whole(*r, "{}", std::move(options));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "proxy connector c upstream send to http://127.0.0.1:9/v1: host not admitted");
}

TEST_F(ProxyCallTest, StreamedCallRelaysChunksInOrder) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, one_header("Content-Type", "text/event-stream"), std::nullopt, true));
    for (int i = 0; i < 5; ++i) (void)co_await c.write(chunk("data: " + std::to_string(i) + "\n\n"));
    (void)co_await c.write(kLastChunk);
  });
  auto rx = streamed(*registry(up.url("/v1")));
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  std::string all;
  for (const auto& item : drain(**rx)) {
    ASSERT_FALSE(item.starts_with("<error")) << item;
    all += item;
  }
  EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
}

TEST_F(ProxyCallTest, StreamedCallWith429FailsWithTheStatusText) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(429, "slow down", one_header("Retry-After", "7")));
  });
  auto rx = streamed(*registry(up.url("/v1")));
  ASSERT_FALSE(rx.has_value());
  EXPECT_EQ(rx.error().failure, CallFailure::Status);
  EXPECT_EQ(rx.error().text(), "proxy connector c upstream returned 429 Too Many Requests: slow down");
}

TEST_F(ProxyCallTest, StreamedCallThatClosesMidChunkEndsWithOneErrorItem) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true) + chunk("one") + "40\r\nhalf");
  });
  auto rx = streamed(*registry(up.url("/v1")));
  ASSERT_TRUE(rx.has_value());
  auto items = drain(**rx);
  ASSERT_GE(items.size(), 2u);
  EXPECT_TRUE(items.back().starts_with("<error ")) << items.back();
  std::string data;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) data += items[i];
  EXPECT_TRUE(data.starts_with("one")) << data;
}

TEST_F(ProxyCallTest, StreamedOpenAiCallIsTranslatedAndSkipsMalformedEvents) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true));
    (void)co_await c.write(chunk("data: {\"id\":\"c1\",\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n"));
    (void)co_await c.write(chunk("data: this is not json\n\n: comment\n\n"));
    (void)co_await c.write(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"llo\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DO"));
    (void)co_await c.write(chunk("NE]\n\n"));
    (void)co_await c.write(kLastChunk);
  });
  auto rx = streamed(*registry(up.url("/v1"), config::ConnectorWireFormat::OpenAi), R"({"messages":[],"stream":true})");
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  std::string all;
  for (const auto& item : drain(**rx)) {
    ASSERT_FALSE(item.starts_with("<error")) << item;
    ASSERT_FALSE(item.empty());
    all += item;
  }
  EXPECT_TRUE(all.starts_with("event: message_start\n")) << all;
  EXPECT_NE(all.find("\"text\":\"He\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"text\":\"llo\""), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << all;
}

TEST_F(ProxyCallTest, StreamedOpenAiCallThatTranslatesToNothingUntilTheEndGetsOnlyTheClosingBytes) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true) + chunk(": only comments\n\n") + std::string(kLastChunk));
  });
  auto rx = streamed(*registry(up.url("/v1"), config::ConnectorWireFormat::OpenAi), R"({"messages":[]})");
  ASSERT_TRUE(rx.has_value());
  auto items = drain(**rx);
  ASSERT_EQ(items.size(), 1u);  // the closing events of finish(), as one item
  EXPECT_TRUE(items[0].starts_with("event: message_start\n")) << items[0];
}

// A translating connector holds an upstream event whole until it ends: an
// event that never ends, and one too long, each end the stream with one
// error item at the bound (1 MiB, or the body limit when smaller), and the
// upstream transfer stops.
TEST_F(ProxyCallTest, StreamedOpenAiEventOverTheBoundEndsTheStream) {
  struct Case {
    bool ends;  // the long event ends with a blank line
    std::optional<std::uint64_t> body_limit;
    std::string text;
  };
  const Case cases[] = {
      {false, std::nullopt, "proxy connector c upstream stream event is longer than 1048576 bytes"},
      {true, std::nullopt, "proxy connector c upstream stream event is longer than 1048576 bytes"},
      {false, 100000, "proxy connector c upstream stream event is longer than 100000 bytes"},
  };
  for (const auto& c : cases) {
    auto ended = make_gate();
    FakeUpstream up([ended, ends = c.ends](UpstreamConn& conn) -> asio::awaitable<void> {
      (void)co_await conn.write(head(200, {}, std::nullopt, true));
      (void)co_await conn.write(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\ndata: \""));
      const std::string piece = chunk(std::string(16384, 'z'));
      // 64 MiB for the event that ends; without end for the other, until
      // the hub goes away. Nothing is written after a failed write (see
      // UpstreamConn::write).
      bool open = true;
      for (int i = 0; open && (!ends || i < 4096); ++i) open = co_await conn.write(piece);
      if (open && ends) {
        const std::string tail = chunk("\"\n\n") + std::string(kLastChunk);
        (void)co_await conn.write(tail);
      }
      ended->set();
    });
    ClientLimits limits;
    if (c.body_limit) limits.max_body_bytes = *c.body_limit;
    auto rx = streamed(*registry(up.url("/v1"), config::ConnectorWireFormat::OpenAi, limits),
                       R"({"messages":[],"stream":true})");
    ASSERT_TRUE(rx.has_value()) << rx.error().text();
    auto items = drain(**rx);
    ASSERT_GE(items.size(), 2u);
    EXPECT_NE(items.front().find("\"text\":\"He\""), std::string::npos) << items.front();
    EXPECT_EQ(items.back(), "<error " + c.text + ">");
    for (const auto& item : items) EXPECT_EQ(item.find("message_stop"), std::string::npos) << item;
    rx->reset();
    EXPECT_TRUE(loop_.run(ended->wait(20s))) << c.text << ": the upstream transfer stopped";
  }
}

// A giant event that does end: once it has failed the stream, the hub
// closes the upstream connection instead of reading the rest of the event
// (64 MiB, far more than the sockets' buffers hold), so the upstream's
// writes fail before the event's end.
TEST_F(ProxyCallTest, AGiantEventsUpstreamIsLetGo) {
  auto ended = make_gate();
  auto wrote_all = std::make_shared<std::atomic<bool>>(false);
  FakeUpstream up([ended, wrote_all](UpstreamConn& conn) -> asio::awaitable<void> {
    (void)co_await conn.write(head(200, {}, std::nullopt, true));
    (void)co_await conn.write(chunk("data: \""));
    const std::string piece = chunk(std::string(16384, 'z'));
    bool open = true;
    for (int i = 0; open && i < 4096; ++i) open = co_await conn.write(piece);
    if (open) {
      const std::string tail = chunk("\"\n\n") + std::string(kLastChunk);
      wrote_all->store(co_await conn.write(tail));
    }
    ended->set();
  });
  auto rx = streamed(*registry(up.url("/v1"), config::ConnectorWireFormat::OpenAi), R"({"messages":[],"stream":true})");
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  auto items = drain(**rx);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "<error proxy connector c upstream stream event is longer than 1048576 bytes>");
  rx->reset();
  ASSERT_TRUE(loop_.run(ended->wait(20s))) << "the upstream's writes end";
  EXPECT_FALSE(wrote_all->load()) << "the hub read the giant event to its end";
}

TEST_F(ProxyCallTest, DroppedStreamEndsTheRelayAndReleasesTheUpstream) {
  auto ended = make_gate();
  FakeUpstream up([ended](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true));
    // Writes until the hub goes away; back-pressure holds it meanwhile.
    const std::string piece = chunk(std::string(4096, 'z'));
    while (co_await c.write(piece)) {
    }
    ended->set();
  });
  auto rx = streamed(*registry(up.url("/v1")));
  ASSERT_TRUE(rx.has_value());
  for (int i = 0; i < 2; ++i) {
    auto item = loop_.run((*rx)->next());
    ASSERT_TRUE(item && *item);
  }
  rx->reset();  // the client went away
  EXPECT_TRUE(loop_.run(ended->wait(20s)));
}

// The reader goes while the upstream sends nothing (a model still
// thinking): the transfer ends at once, not at the upstream's next piece.
TEST_F(ProxyCallTest, DroppedStreamEndsASilentUpstreamAtOnce) {
  auto closed = make_gate();
  FakeUpstream up([closed](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true) + chunk("first"));
    co_await c.wait_client_close();
    closed->set();
  });
  auto rx = streamed(*registry(up.url("/v1")));
  ASSERT_TRUE(rx.has_value());
  auto item = loop_.run((*rx)->next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(***item, "first");
  rx->reset();
  EXPECT_TRUE(loop_.run(closed->wait(20s))) << "the upstream connection is closed";
}

TEST(RedactUrl, SecretsAreHidden) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
      {"https://user:pw@api.example.com/v1", "https://***@api.example.com/v1"},
      {"https://h/v1?key=abc&model=m", "https://h/v1?key=REDACTED&model=m"},
      {"https://h/v1?X-Amz-Signature=1&Access_Token=2&flag", "https://h/v1?X-Amz-Signature=REDACTED&Access_Token=REDACTED&flag"},
      {"not a url?token=1", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace zelm::pipeline::proxy
