/*
 * Drives dispatch against scripted upstreams on the loopback host and checks the answer, the error
 * class and text, the counters and the log lines that come out. Table tests call the free
 * functions directly. The fixture tests build a one-connector registry, run one try to its end on
 * the fixture's loop and then read the body, either as a string or by pulling the stream item by
 * item. The fixture's settings point at its own metrics, so a test that needs counts per case
 * swaps in a fresh set before the call. Two later sections reopen the namespace, one to set proxy
 * variables in the process environment and one to load WebAssembly components from a fixture
 * directory named by the environment.
 */
#include "hub/upstream/connector_dispatch.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/upstream/fallback.h"
#include "hub/upstream/testing/fake_upstream.h"
#include "hub/upstream/testing/loop.h"

namespace zelm::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::chunk;
using testing::FakeUpstream;
using testing::head;
using testing::kLastChunk;
using testing::Loop;
using testing::make_gate;
using testing::UpstreamConn;
namespace asio = boost::asio;

using log::CapturedLog;

// Gives the header list that `answer` and `head` take, with one field in it. Both strings are
// moved into the pair, so the caller hands over its copies.
std::vector<std::pair<std::string, std::string>> one_header(std::string name, std::string value) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back(std::move(name), std::move(value));
  return out;
}

// Maps the variant's index to a name, so the table must list the names in the order of
// PipelineError's alternatives and hold one for each. Reordering the variant without the table
// would make the tests report the wrong class, and an alternative beyond the tenth would read past
// the table.
std::string kind_name(const PipelineError& e) {
  static constexpr const char* kNames[] = {"Unauthorized", "Forbidden", "ContentDenied", "Throttled", "VaultBlocked",
                                           "Unavailable",  "Internal",  "BadRequest",    "ContextOverflow", "BadGateway"};
  return kNames[e.index()];
}

// Four of the classes are read for a message here; the others give an empty string. That is why
// the Throttled rows of the status table further down expect "" as their text.
std::string text_of(const PipelineError& e) {
  if (auto* u = std::get_if<Unavailable>(&e)) return u->message;
  if (auto* i = std::get_if<Internal>(&e)) return i->message;
  if (auto* b = std::get_if<BadRequest>(&e)) return b->message;
  if (auto* g = std::get_if<BadGateway>(&e)) return g->message;
  return {};
}

// The rows separate the boolean from look-alikes: the string "true", the number 1, a "stream"
// nested one level down, an object inside an array, a form-style body, an empty body and an object
// that is never closed. The last one matters because a plain text search would accept it, while a
// full parse does not.
TEST(StreamFlag, OnlyTheBooleanTrueStreams) {
  struct Case {
    std::string_view body;
    bool stream;
  } cases[] = {
      {R"({"stream":true})", true},       {R"( {"model":"m","stream" : true} )", true},
      {R"({"stream":"true"})", false},    {R"({"stream":1})", false},
      {R"({"stream":false})", false},     {R"({"a":{"stream":true}})", false},
      {R"([{"stream":true}])", false},    {"stream=true", false},
      {"", false},                        {R"({"stream":true)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_flag(c.body), c.stream) << c.body;
}

// One registry is used for all the checks and changed halfway, so the order of the lines matters:
// the checks before the erase see a proxy entry named "passthrough", those after it do not.
TEST(ChooseKind, FirstMatchWins) {
  asio::io_context io;  // outlives the client's pool
  // The client is needed to build the registry but sends nothing here, because choosing a kind
  // reads the entries and the headers alone.
  proxy::ProxyRegistry registry{{}, *net::HttpClient::create(io.get_executor()), nullptr};
  proxy::ProxyConnectorEntry openai;
  openai.wire_format = config::ConnectorWireFormat::OpenAi;
  proxy::ProxyConnectorEntry plain;
  proxy::ProxyConnectorEntry plain_streaming;
  plain_streaming.stream_response = true;
  registry.connectors = {{"oa", openai}, {"plain", plain}, {"ps", plain_streaming}, {"passthrough", plain}};
  ForwardedRequest streaming;
  // The value is empty on purpose: the presence of the field decides, not what it holds. The mixed
  // case of the name also shows that the lookup ignores case.
  streaming.headers.add("X-Zelm-Stream", "");
  ForwardedRequest quiet;
  // Names an upstream but lacks the stream header, so by itself it must not select the streaming
  // passthrough.
  quiet.headers.add("x-zelm-upstream", "http://h");

  EXPECT_EQ(choose_kind(&registry, "oa", true, nullptr), DispatchKind::ProxyStream);
  EXPECT_EQ(choose_kind(&registry, "oa", false, nullptr), DispatchKind::ProxyWhole);
  EXPECT_EQ(choose_kind(&registry, "plain", true, nullptr), DispatchKind::ProxyWhole);  // the body is not asked
  EXPECT_EQ(choose_kind(&registry, "ps", false, nullptr), DispatchKind::ProxyStream);
  // A proxy connector named "passthrough" is a proxy connector first.
  EXPECT_EQ(choose_kind(&registry, "passthrough", false, &streaming), DispatchKind::ProxyWhole);
  // With the entry gone, the same id and the same request fall through to the second rule, which
  // shows that the entry alone caused the previous result.
  registry.connectors.erase("passthrough");
  EXPECT_EQ(choose_kind(&registry, "passthrough", false, &streaming), DispatchKind::StreamingPassthrough);
  // A body that asks for a stream does not stand in for the missing header, so the try goes on to
  // the component kind.
  EXPECT_EQ(choose_kind(&registry, "passthrough", true, &quiet), DispatchKind::Component);
  EXPECT_EQ(choose_kind(&registry, "passthrough", true, nullptr), DispatchKind::Component);
  EXPECT_EQ(choose_kind(&registry, "other", false, &streaming), DispatchKind::Component);
  // Without a registry no id can be a proxy connector, and the null pointer must not be followed.
  EXPECT_EQ(choose_kind(nullptr, "oa", true, nullptr), DispatchKind::Component);
}

// Each row gives an error text, the class it must map to and the label it must be counted under.
// "returned 5031" and "returned 42" pin the rule of exactly three digits: neither may be read as a
// status, so both become Internal under "unknown". A 302 has three digits but belongs to no class
// of its own and ends the same way.
TEST(CountUpstreamStatus, ClassesAndLabels) {
  struct Case {
    std::string_view text;
    std::string_view kind;
    std::string_view label;
  } cases[] = {
      {"proxy connector c upstream returned 429 Too Many Requests: x", "Throttled", "429"},
      {"x returned 429", "Throttled", "429"},
      {"x returned 503 Service Unavailable: down", "Unavailable", "503"},
      {"x returned 404 nope", "BadRequest", "4xx"},
      {"x returned 500 Internal Server Error: e", "Internal", "5xx"},
      {"x returned 5031 y", "Internal", "unknown"},
      {"x returned 42", "Internal", "unknown"},
      {"proxy connector c upstream send to http://h/: connect refused", "Internal", "unknown"},
      {"x returned 302 Found: y", "Internal", "unknown"},
  };
  for (const auto& c : cases) {
    // New metrics for each row, so a count of 1 can only come from this row's text; with shared
    // metrics the second 429 row would read 2.
    metrics::HubMetrics metrics;
    PipelineError got = count_upstream_status(metrics, "c", c.text);
    EXPECT_EQ(kind_name(got), c.kind) << c.text;
    EXPECT_EQ(metrics.upstream_errors.get({"c", c.label}).value(), 1u) << c.text;
    // Throttled carries a delay and no message, so it is checked by its delay of 1 s; the other
    // classes must hand the error text on unchanged.
    if (auto* t = std::get_if<Throttled>(&got)) {
      EXPECT_EQ(t->retry_after.seconds, 1u);
      EXPECT_EQ(t->retry_after.nanos, 0u);
    } else {
      EXPECT_EQ(text_of(got), c.text);
    }
  }
}

// The dial hook's decision for a URL is its own allow-list's, however the
// calls of several lists and URLs interleave on a thread and however many
// URLs push the kept decisions out.
TEST(ProxyCallOptions, EachCallGetsItsOwnListsDecision) {
  // The two lists disagree about the same host, so a decision kept for a URL without regard to its
  // list would show up as a wrong proxy flag in the next row.
  auto admits = std::make_shared<const egress::EgressState>(egress::build_state({"127.0.0.1"}));
  auto refuses = std::make_shared<const egress::EgressState>(egress::build_state({}));
  struct Row {
    const char* why;
    std::shared_ptr<const egress::EgressState> state;
    std::string url;
    std::string sent;  // the URL the request carries afterwards ("" = none put in)
    bool proxy;
  };
  // The first three rows share one URL and differ in the list, with only the first allowing a
  // proxy. The fragment "#frag" must be gone from the URL that is sent in all three. The last row
  // expects an untouched, empty request URL, since a URL that does not parse is left to the caller
  // to dial as it stands.
  const std::vector<Row> rows = {
      {"admitted host", admits, "http://127.0.0.1:9/v1#frag", "http://127.0.0.1:9/v1", true},
      {"same URL, a list without it", refuses, "http://127.0.0.1:9/v1#frag", "http://127.0.0.1:9/v1", false},
      {"no list at all", nullptr, "http://127.0.0.1:9/v1#frag", "http://127.0.0.1:9/v1", false},
      {"a host the list lacks", admits, "http://example.test/v1", "http://example.test/v1", false},
      {"not a URL the parse takes: dialled as given, directly", admits, "ftp://127.0.0.1/x", "", false},
  };
  auto options_of = [](const std::shared_ptr<const egress::EgressState>& state) { return proxy_call_options(state); };
  // The first round meets decisions that are not kept yet; the later ones repeat the rows after
  // the filler URLs have run, so a decision made afresh must equal the earlier one.
  for (int round = 0; round < 3; ++round) {
    for (const Row& row : rows) {
      net::ClientRequest request;
      // Starts from the opposite of the expected value, so the check below passes only if the hook
      // really writes the flag. A row that expects true begins with false and the other way round.
      request.environment_proxy = !row.proxy;
      ASSERT_TRUE(options_of(row.state).dial(row.url, request).has_value()) << row.why;
      EXPECT_EQ(request.url, row.sent) << row.why << " round " << round;
      EXPECT_EQ(request.environment_proxy, std::optional<bool>(row.proxy)) << row.why << " round " << round;
    }
    // Enough other URLs to push every kept decision out before the next round.
    for (int i = 0; i < 40; ++i) {
      // The filler calls use ports 1000 to 1039 on the admitted host. They are checked as well, so
      // a kept entry that is reused for the wrong URL is caught here too.
      net::ClientRequest other;
      (void)options_of(admits).dial("http://127.0.0.1:" + std::to_string(1000 + i) + "/", other);
      EXPECT_EQ(other.url, "http://127.0.0.1:" + std::to_string(1000 + i) + "/");
    }
  }
}

// A blank first field hides the good one behind it, and a value that is found comes back with its
// surrounding spaces, so callers must not expect it trimmed.
TEST(ContentTypeOf, FirstFieldOnly) {
  net::Headers h;
  EXPECT_EQ(content_type_of(h), std::nullopt);
  h.add("Content-Type", "   ");
  h.add("content-type", "application/json");
  EXPECT_EQ(content_type_of(h), std::nullopt);  // later fields are never looked at
  net::Headers j;
  j.add("CONTENT-TYPE", " application/json ");
  EXPECT_EQ(content_type_of(j), " application/json ");
}

// Owns the loop on which tries and stream reads run, and the metrics the settings point to.
// GoogleTest builds a new fixture for each test, so counts add up within one test and never carry
// over to another.
class DispatchTest : public ::testing::Test {
 protected:
  // Builds a registry with a single proxy connector, named "c" unless the row has its own id, and
  // always replaces the row's upstream with `url`. The limits go to the registry's client, and the
  // tests show that the streaming passthrough obeys them as well.
  DispatchSettings settings(const std::string& url, config::ProxyConnectorCfg row = {}, proxy::ClientLimits limits = {}) {
    if (row.id.empty()) row.id = "c";
    row.upstream_url = url;
    auto built = proxy::build_client({row}, proxy::startup_resolver(config::fixed_env({})), loop_.executor(), limits);
    // An EXPECT rather than an ASSERT, because ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(built.has_value());
    DispatchSettings s;
    s.registry = *built;
    // A plain pointer into the fixture: the settings must not be used after the fixture is gone.
    // Tests that count per case overwrite it before they dispatch.
    s.metrics = &metrics_;
    // One hour is far longer than a test runs, so the one keepalive a test sees is the comment
    // sent at the start, and the chunks after it can be compared exactly.
    s.keepalive = 1h;
    s.egress = std::make_shared<const egress::EgressState>(egress::build_state({"127.0.0.1"}));
    return s;
  }

  // Runs one try to its end and returns its result, so a test reads like ordinary blocking code.
  // The id and the principal are string literals, which meets the rule that the viewed text
  // outlives the try. `stream_known` is not given, so dispatch has to work the flag out from the
  // body.
  UpstreamResult dispatch(const DispatchSettings& s, std::string connector, std::string body,
                          const ForwardedRequest* passthrough = nullptr,
                          std::optional<std::string> alias = std::nullopt) {
    return loop_.run(dispatch_one(s, "0000000000000000000000000000002a", "key:alice", std::move(connector),
                                  std::move(body), std::move(alias), passthrough));
  }

  // Folds the three outcomes of a read into one string: "<end>" when there is no further item,
  // "<error ...>" when the item is a failure, otherwise the chunk's bytes. Tests that check for a
  // leading "<" therefore need payloads that do not begin with that character.
  std::string next_text(ChunkStream& s) {
    auto item = loop_.run(s.next());
    if (!item) return "<end>";
    if (!*item) return "<error " + item->error() + ">";
    return std::string(***item);
  }

  // Joins the chunks up to the end, so a test does not depend on how the bytes were split on the
  // way. A failure is appended as its "<error ...>" text, which makes the comparison fail with the
  // reason visible.
  std::string rest(ChunkStream& s) {
    std::string out;
    for (;;) {
      std::string t = next_text(s);
      if (t == "<end>") return out;
      out += t;
    }
  }

  // Whether `s` comes to hold its next item without being read, within 20 s.
  bool becomes_ready(ChunkStream& s) {
    // Polls instead of reading, because a read would itself cause the state being tested. The
    // stream comes in as a parameter, so the coroutine keeps its own reference to it rather than
    // going through the lambda object.
    auto wait = [](ChunkStream& stream) -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // At most 4000 waits of 5 ms, which is the 20 s bound; each wait gives the loop back so that
      // the upstream's bytes can arrive in the meantime.
      for (int i = 0; i < 4000 && !stream.ready(); ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return stream.ready();
    };
    return loop_.run(wait(s));
  }

  Loop loop_;
  metrics::HubMetrics metrics_;
};

// The entry has no `stream_response`, so the body's wish to stream changes nothing about the kind,
// yet the log line still reports it.
TEST_F(DispatchTest, WholeProxyAnswerAndTheStartLine) {
  CapturedLog logs;
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "whole")); });
  auto got = dispatch(settings(up.url("/v1")), "c", R"({"stream":true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->content_type, std::nullopt);
  ASSERT_EQ(got->body.index(), 0u);  // stream_response false: whole, whatever the body says
  EXPECT_EQ(std::get<0>(got->body), "whole");
  // The field "bytes" is the size of the request body: {"stream":true} has 15 characters. The
  // fields are matched as one run of text, so their order is part of what is checked.
  EXPECT_NE(logs.all().find(R"("message":"dispatch start","request_id":"0000000000000000000000000000002a",)"
                            R"("principal":"key:alice","connector":"c","bytes":15,"stream":true)"),
            std::string::npos)
      << logs.all();
}

// The body does not ask for a stream here; the entry's own setting is enough. The upstream sends a
// content type, and the answer must still carry none.
TEST_F(DispatchTest, StreamResponseEntryStreamsWithTheKeepaliveFirst) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, one_header("Content-Type", "text/event-stream"), std::nullopt, true) +
                           chunk("data: a\n\n") + std::string(kLastChunk));
  });
  config::ProxyConnectorCfg row;
  row.stream_response = true;
  auto got = dispatch(settings(up.url("/v1"), row), "c", R"({"model":"m"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->content_type, std::nullopt);
  ASSERT_EQ(got->body.index(), 1u);
  auto& stream = *std::get<1>(got->body);
  // The comment has to be the first item, ahead of the upstream's data, even though that data may
  // already have arrived.
  EXPECT_EQ(next_text(stream), ": keepalive\n\n");
  EXPECT_EQ(rest(stream), "data: a\n\n");
}

// One upstream serves both calls and decides by the body it receives, so the test also shows that
// the flag reaches the upstream. Neither answer comes back in the upstream's own form: the whole
// one contains "type":"message", and the streamed one starts with a message_start event.
TEST_F(DispatchTest, OpenAiEntryStreamsOnlyWhenTheBodyAsks) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    // Matches the text without a space after the colon, as the body must arrive; if the request
    // were written out with other spacing, this would take the whole-answer branch.
    if (c.request().body.find("\"stream\":true") != std::string::npos) {
      (void)co_await c.write(head(200, {}, std::nullopt, true) +
                             chunk("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n") +
                             std::string(kLastChunk));
    } else {
      (void)co_await c.write(answer(200, R"({"choices":[{"message":{"content":"x"}}]})"));
    }
  });
  config::ProxyConnectorCfg row;
  row.wire_format = config::ConnectorWireFormat::OpenAi;
  auto s = settings(up.url("/v1"), row);
  auto whole = dispatch(s, "c", R"({"messages":[]})");
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->body.index(), 0u);
  EXPECT_NE(std::get<0>(whole->body).find(R"("type":"message")"), std::string::npos);
  auto streamed = dispatch(s, "c", R"({"messages":[],"stream":true})");
  ASSERT_TRUE(streamed.has_value());
  ASSERT_EQ(streamed->body.index(), 1u);
  auto& stream = *std::get<1>(streamed->body);
  EXPECT_EQ(next_text(stream), ": keepalive\n\n");
  EXPECT_TRUE(rest(stream).starts_with("event: message_start\n"));
}

// Carries the status table through a real exchange. The target of the request picks the reply, so
// a single upstream serves all the rows.
TEST_F(DispatchTest, UpstreamStatusesMapToErrorsAndCount) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    const std::string& t = c.request().target;
    if (t == "/500") (void)co_await c.write(answer(500, "boom"));
    if (t == "/503") (void)co_await c.write(answer(503, "later"));
    if (t == "/429") (void)co_await c.write(answer(429, "slow", one_header("Retry-After", "30")));
    // The twin of the row above without Retry-After: both must give the same 1 s, which shows that
    // the 30 sent there has no effect.
    if (t == "/429bare") (void)co_await c.write(answer(429, "slow"));
    if (t == "/404") (void)co_await c.write(answer(404, "nope"));
  });
  struct Case {
    std::string path;
    std::string kind;
    std::string label;
    std::string text;
  } cases[] = {
      {"/500", "Internal", "5xx", "proxy connector c upstream returned 500 Internal Server Error: boom"},
      {"/503", "Unavailable", "503", "proxy connector c upstream returned 503 Service Unavailable: later"},
      {"/429", "Throttled", "429", ""},
      {"/429bare", "Throttled", "429", ""},
      {"/404", "BadRequest", "4xx", "proxy connector c upstream returned 404 Not Found: nope"},
  };
  for (const auto& c : cases) {
    metrics::HubMetrics fresh;
    auto s = settings(up.url(c.path));
    // Replaces the pointer that `settings` filled in, so each path is counted from zero.
    s.metrics = &fresh;
    auto got = dispatch(s, "c", "{}");
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(kind_name(got.error()), c.kind) << c.path;
    EXPECT_EQ(text_of(got.error()), c.text) << c.path;
    EXPECT_EQ(fresh.upstream_errors.get({"c", c.label}).value(), 1u) << c.path;
    if (auto* t = std::get_if<Throttled>(&got.error())) {
      EXPECT_EQ(t->retry_after.seconds, 1u);  // the upstream's Retry-After is not read
    }
  }
}

// A refused credential is counted as the 4xx it was but answered as a 502, because a bad request
// would blame the caller and end a fallback chain. The fixture's metrics are used for both paths,
// so the label reads 2 after the loop.
TEST_F(DispatchTest, RefusedCredentialAndOversizedAnswerAreNotBadRequests) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    if (c.request().target == "/401") (void)co_await c.write(answer(401, "bad key"));
    if (c.request().target == "/403") (void)co_await c.write(answer(403, "no"));
    if (c.request().target == "/big") (void)co_await c.write(answer(200, std::string(3000, 'b')));
  });
  for (std::string path : {"/401", "/403"}) {
    auto got = dispatch(settings(up.url(path)), "c", "{}");
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(std::holds_alternative<BadGateway>(got.error())) << path;  // the chain moves on
    EXPECT_EQ(text_of(got.error()), fallback::kCredentialRefusedText);
  }
  EXPECT_EQ(metrics_.upstream_errors.get({"c", "4xx"}).value(), 2u);
  // The answer has 3000 bytes against a limit of 1000. Without its own class this would look like
  // an ordinary internal error, although the upstream gave an answer that cannot be used.
  auto big = dispatch(settings(up.url("/big"), {}, {.max_body_bytes = 1000}), "c", "{}");
  ASSERT_FALSE(big.has_value());
  ASSERT_TRUE(std::holds_alternative<BadGateway>(big.error()));
  EXPECT_EQ(text_of(big.error()), "proxy connector c upstream answer is larger than the body limit of 1000 bytes\n");
}

// Whole answers count against one budget while they are read: past it a
// call is busy (503), not an upstream fault, and every byte comes back.
TEST_F(DispatchTest, WholeAnswersPastTheAnswerBudgetAreBusy) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(200, std::string(300'000, 'b')));
  });
  struct Case {
    std::uint64_t budget;
    bool answers;
  };
  // The answer has 300,000 bytes. A budget of 100,000 cannot hold it, 4,000,000 can, and 0 means
  // that no budget is made at all, so the call is answered like any other.
  const Case cases[] = {{100'000, false}, {4'000'000, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    metrics::HubMetrics fresh;
    // The body limit of 1,000,000 lies above the answer's size, so a refusal in this test can come
    // from the budget alone.
    auto s = settings(up.url("/v1"), {}, {.max_body_bytes = 1'000'000, .answer_budget_bytes = c.budget});
    s.metrics = &fresh;
    ASSERT_EQ(s.registry->answer_budget != nullptr, c.budget > 0);
    auto got = dispatch(s, "c", "{}");
    if (c.answers) {
      ASSERT_TRUE(got.has_value()) << text_of(got.error());
      EXPECT_EQ(std::get<0>(got->body).size(), 300'000u);
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_EQ(kind_name(got.error()), "Unavailable");
      EXPECT_EQ(text_of(got.error()), kAnswerBudgetBusyText);
      // The upstream did nothing wrong, so being busy must not show up among its errors, not even
      // under "unknown".
      EXPECT_EQ(fresh.upstream_errors.get({"c", "unknown"}).value(), 0u);
    }
    if (s.registry->answer_budget) {
      // `got` still holds the body at this point, so zero means that the budget covers the reading
      // of an answer and is given back when the read is over, on success and on refusal alike.
      EXPECT_EQ(s.registry->answer_budget->used(), 0u);
    }
  }
}

// A pinned model has to be written into the body, which therefore must parse. The answer is
// BadRequest and not the BadGateway of a failed connection, so the body is refused before anything
// is dialled.
TEST_F(DispatchTest, BadBodyIsABadRequestNamingTheConnector) {
  config::ProxyConnectorCfg row;
  row.model = "pinned-model";
  auto got = dispatch(settings("http://127.0.0.1:9/v1", row), "c", R"({"model":)");
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<BadRequest>(got.error()));
  EXPECT_TRUE(text_of(got.error()).starts_with("proxy connector c: pinned passthrough: the body looks like a JSON"))
      << text_of(got.error());
  EXPECT_EQ(metrics_.upstream_errors.get({"c", "unknown"}).value(), 0u);  // not an upstream failure
}

// An upstream nobody listens on is a bad gateway naming the connector; the
// URL and the client's words are only in the log.
TEST_F(DispatchTest, RefusedConnectionIsABadGatewayCountedUnknown) {
  // The URL is taken from an upstream that is destroyed at the end of the inner scope, which
  // leaves an address where nothing listens any more.
  std::string url;
  {
    FakeUpstream gone([](UpstreamConn&) -> asio::awaitable<void> { co_return; });
    url = gone.url("/v1");
  }
  CapturedLog logs;
  auto got = dispatch(settings(url), "c", "{}");
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(kind_name(got.error()), "BadGateway") << text_of(got.error());
  EXPECT_EQ(std::get<BadGateway>(got.error()).status, 502u);
  EXPECT_EQ(text_of(got.error()), "proxy connector c upstream unreachable: no connection could be opened\n");
  EXPECT_EQ(metrics_.upstream_errors.get({"c", "unknown"}).value(), 1u);
  // The client's text and the log line must differ: the URL stands in the log and not in the text
  // checked above.
  EXPECT_NE(logs.all().find(R"("message":"upstream gave no usable answer","connector":"c","error":"proxy connector c )"
                            R"(upstream send to )" + url + ": "),
            std::string::npos)
      << logs.all();
}

// Declared ahead of its definition because the next test already needs it for its passthrough
// part.
ForwardedRequest forwarded(std::string upstream, std::string path, std::string query);

// Every kind of answer that is not one: 502 with a text that holds no part
// of the upstream's address.
TEST_F(DispatchTest, BadGatewayTextsNameTheConnectorNotTheUrl) {
  // A single header field of 200 KiB, well over the bound of 65536 bytes on a head, so the reply
  // fails before its body matters.
  const std::string big_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200 * 1024, 'p') + "\r\n\r\n";
  FakeUpstream up([big_head](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(big_head);
  });
  struct Case {
    std::string path;
    bool stream_response;
    std::string text;
  };
  // The same reply once read whole and once streamed: the head is read before the two ways part,
  // so the class and the text must be the same.
  const Case cases[] = {
      {"/head", false, "proxy connector c upstream answer head is larger than 65536 bytes\n"},
      {"/head", true, "proxy connector c upstream answer head is larger than 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stream_response ? " streamed" : " whole"));
    config::ProxyConnectorCfg row;
    row.stream_response = c.stream_response;
    auto got = dispatch(settings(up.url(c.path), row), "c", "{}");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(kind_name(got.error()), "BadGateway") << text_of(got.error());
    EXPECT_EQ(std::get<BadGateway>(got.error()).status, 502u);
    EXPECT_EQ(text_of(got.error()), c.text);
    EXPECT_EQ(text_of(got.error()).find("127.0.0.1"), std::string::npos);
  }
  // The streaming passthrough: the same head, the same status.
  auto request = forwarded(up.origin(), "/head", "");
  // The settings' URL is not the one dialled: "passthrough" is not in the registry, so the
  // upstream comes from the request's header.
  auto got = dispatch(settings("http://127.0.0.1:9/"), "passthrough", "", &request);
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(kind_name(got.error()), "BadGateway") << text_of(got.error());
  EXPECT_EQ(text_of(got.error()), "stream passthrough upstream answer is too large\n");
}

// The second upstream shares the host and differs in the port, which already makes it another
// origin. Whole and streamed calls are covered with different redirect codes.
TEST_F(DispatchTest, RedirectToAnotherOriginIsABadGateway) {
  struct Case {
    unsigned status;
    std::string_view phrase;
    bool stream_response;
  };
  for (const Case& c : {Case{307, "Temporary Redirect", false}, Case{302, "Found", false},
                        Case{308, "Permanent Redirect", true}}) {
    SCOPED_TRACE(c.status);
    CapturedLog logs;
    FakeUpstream other([](UpstreamConn& conn) -> asio::awaitable<void> {
      (void)co_await conn.write(answer(200, "internal"));
    });
    const std::string target = other.url("/secret");
    // The status is copied into the lambda by value, as is the target, so the script does not
    // refer back to the loop's row.
    FakeUpstream up([target, status = c.status](UpstreamConn& conn) -> asio::awaitable<void> {
      (void)co_await conn.write(answer(status, "", one_header("Location", target)));
    });
    config::ProxyConnectorCfg row;
    row.stream_response = c.stream_response;
    auto got = dispatch(settings(up.url("/v1"), row), "c", "{}");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(kind_name(got.error()), "BadGateway");
    const std::string shown = fmt::format("proxy connector c upstream redirected with {} {} to another origin",
                                          c.status, c.phrase);
    EXPECT_EQ(text_of(got.error()), shown + "\n");
    // The redirect must be refused without being tried: the target never sees a request, so the
    // client's body and the hub's credential do not reach it.
    EXPECT_TRUE(other.requests().empty());
    // The log keeps the upstream's status and the target, which the client
    // never sees.
    const std::string text = fmt::format("{} ({})", shown, target);
    // The text shown to the client plus the target in brackets is what the log must hold, as one
    // run with the status as a number.
    EXPECT_NE(logs.all().find(fmt::format(R"("message":"proxy upstream redirect to another origin refused",)"
                                          R"("connector":"c","status":{},"error":"{}")",
                                          c.status, text)),
              std::string::npos)
        << logs.all();
  }
}

// No supervisor is set in these settings, so the last kind has nobody to ask; the try must still
// end with the same text as for an id that no connector has.
TEST_F(DispatchTest, UnknownConnectorIsNotFound) {
  auto got = dispatch(settings("http://127.0.0.1:9/v1"), "nobody", R"({"stream":true})");
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<Unavailable>(got.error()));
  EXPECT_EQ(text_of(got.error()), "connector not found");
}

// Builds a request with a deliberate mix of fields: some meant for the hub, in several spellings,
// some that belong to the client's own connection, such as Host, Content-Length and Connection,
// and some that the upstream should get. The tests then look for what came through.
ForwardedRequest forwarded(std::string upstream, std::string path, std::string query) {
  ForwardedRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = "payload";
  r.headers.add("Accept", "text/event-stream");
  r.headers.add("X-Zelm-Token", "hub-secret");
  r.headers.add("x-ZELM-cache", "use");
  r.headers.add("Accept-Encoding", "gzip");
  r.headers.add("Host", "client.example");
  r.headers.add("Content-Length", "7");
  r.headers.add("Connection", "keep-alive");
  r.headers.add("X-Custom", "one");
  r.headers.add("x-zelm-upstream", std::move(upstream));
  r.headers.add("x-zelm-stream", "1");
  return r;
}

TEST_F(DispatchTest, StreamingPassthroughBuildsTheUrlAndForwardsOnlyClientHeaders) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, one_header("Content-Type", "application/x-ndjson"), std::nullopt, true) +
                           chunk("{\"a\":1}\n") + chunk("{\"a\":2}\n") + std::string(kLastChunk));
  });
  auto s = settings(up.url("/unused"));
  // Two slashes are added after the origin and the path starts with one of its own; the upstream
  // must see a single slash, so the trailing ones are cut off before the parts are joined.
  auto request = forwarded(up.origin() + "//", "/api/chat", "x=1&y=2");
  // The separate body argument says "ignored" because the forwarded request brings its own, and
  // the upstream must receive "payload".
  auto got = dispatch(s, "passthrough", "ignored", &request);
  ASSERT_TRUE(got.has_value()) << text_of(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->content_type, "application/x-ndjson");  // the upstream's own
  ASSERT_EQ(got->body.index(), 1u);
  EXPECT_EQ(rest(*std::get<1>(got->body)), "{\"a\":1}\n{\"a\":2}\n");  // no keepalive, no framing
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/chat?x=1&y=2");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].headers.get("x-custom"), "one");
  EXPECT_EQ(seen[0].headers.get("accept"), "text/event-stream");
  // Checks all the fields that arrived instead of asking for the known names, so a hub field under
  // any spelling is found. The prefix "x-zelm-" has 7 characters, hence the length test before the
  // cut. The values are compared too, in case the token or the client's host went out under
  // another name.
  for (const auto& f : seen[0].headers.fields()) {
    EXPECT_FALSE(f.name.size() >= 7 && net::iequals(f.name.substr(0, 7), "x-zelm-")) << f.name;
    EXPECT_NE(f.value, "hub-secret");
    EXPECT_FALSE(net::iequals(f.name, "accept-encoding"));
    EXPECT_NE(f.value, "client.example");
  }
}

// The upstream's pieces wait for the listener, which can tell what is there
// already: an answer that came whole is ready with its body, then its end,
// before either is asked for.
TEST_F(DispatchTest, StreamingPassthroughAnswerIsReadyBeforeItIsRead) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(answer(200, R"({"id":"whole"})", one_header("Content-Type", "application/json")));
  });
  auto request = forwarded(up.origin(), "/v1/chat/completions", "");
  auto got = dispatch(settings(up.url("/")), "passthrough", "", &request);
  ASSERT_TRUE(got.has_value()) << text_of(got.error());
  ASSERT_EQ(got->body.index(), 1u);
  ChunkStream& body = *std::get<1>(got->body);
  ASSERT_TRUE(becomes_ready(body));
  EXPECT_EQ(next_text(body), R"({"id":"whole"})");
  // The end of the stream counts as an item: it must become ready on its own, otherwise a listener
  // could not tell that the answer is complete.
  ASSERT_TRUE(becomes_ready(body));
  EXPECT_EQ(next_text(body), "<end>");
}

// A failing status from the upstream is an answer here and not an error: the try succeeds and
// carries 500 and the body through. The fallback to POST for an unusable method is checked along
// the way.
TEST_F(DispatchTest, StreamingPassthroughForwardsAnErrorStatusWithItsBody) {
  CapturedLog logs;
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(500, "upstream broke")); });
  auto request = forwarded(up.origin(), "/x", "");
  request.method = "not a method";  // becomes POST
  auto got = dispatch(settings(up.url("/")), "passthrough", "", &request);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(rest(*std::get<1>(got->body)), "upstream broke");
  EXPECT_EQ(up.requests().at(0).target, "/x");  // no "?" for an empty query
  EXPECT_EQ(up.requests().at(0).method, "POST");
  EXPECT_EQ(logs.count(R"x("message":"stream upstream non-2xx (forwarding body)","status":500)x"), 1) << logs.all();
  // The passthrough only logs a non-2xx status and does not count it, unlike the proxy connectors.
  EXPECT_EQ(metrics_.upstream_errors.get({"passthrough", "5xx"}).value(), 0u);
}

TEST_F(DispatchTest, StreamingPassthroughRefusals) {
  CapturedLog logs;
  auto s = settings("http://127.0.0.1:9/");
  // Has the stream header, so the streaming kind is chosen, and then lacks the upstream to send
  // to. That is Internal, whereas a host that may not be dialled is Forbidden.
  ForwardedRequest missing;
  missing.headers.add("x-zelm-stream", "1");
  auto got = dispatch(s, "passthrough", "", &missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(text_of(got.error()), "stream: missing x-zelm-upstream");
  ASSERT_TRUE(std::holds_alternative<Internal>(got.error()));

  // One host that is not on the list, one URL with no host, and one that puts user information
  // before a host that is on the list. The last shows that an admitted host is not enough when the
  // rest of the authority is not plain.
  for (std::string upstream : {"http://elsewhere.example:8080", "http:///nohost", "http://user@127.0.0.1:9"}) {
    auto request = forwarded(upstream, "/p", "");
    auto refused = dispatch(s, "passthrough", "", &request);
    ASSERT_FALSE(refused.has_value()) << upstream;
    EXPECT_TRUE(std::holds_alternative<Forbidden>(refused.error())) << upstream;
  }
  EXPECT_EQ(logs.count("stream passthrough: host not in egress allow-list"), 3);
  EXPECT_EQ(logs.count(R"("host":"elsewhere.example")"), 1) << logs.all();  // the host without its port
}

// A 101 is final for HTTP, so the client hands it on as the answer, but it cannot be passed along
// as the status of an ordinary response. It becomes a 502 whose text names the status.
TEST_F(DispatchTest, StreamingPassthroughInterimFinalStatusIsNotForwarded) {
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write("HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\nraw");
  });
  auto request = forwarded(up.origin(), "/x", "");
  auto got = dispatch(settings(up.url("/")), "passthrough", "", &request);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<BadGateway>(got.error()));
  EXPECT_EQ(text_of(got.error()), "stream upstream sent the interim status 101 as its answer\n");
}

// An upstream that breaks the exchange off: a close or reset before the
// answer is whole answers 502, silence past the idle bound and a call past
// the whole-call bound 504; both go on along a chain.
TEST_F(DispatchTest, BrokenUpstreamExchangesAnswer502Or504) {
  // Promises 100,000 bytes and sends one every 20 ms. Each byte restarts the idle clock, so the
  // idle bound would never end the call; the loop stops when a write fails because the client has
  // gone.
  auto drip = [](UpstreamConn& c) -> asio::awaitable<void> {
    if (!co_await c.write(head(200, {}, 100000))) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      if (!co_await c.write("x")) co_return;
    }
  };
  struct Case {
    const char* why;
    testing::Script script;
    proxy::ClientLimits limits;
    unsigned status;
  };
  // The two limit sets isolate the two bounds. The first ends a silent call after 100 ms; the
  // second lets 10 s of silence pass and ends the whole call after 200 ms, so the dripping
  // upstream can run into that bound alone.
  const proxy::ClientLimits quick_idle{.idle_timeout = 100ms};
  const proxy::ClientLimits quick_call{.idle_timeout = 10s, .call_timeout = 200ms};
  const Case cases[] = {
      {"closed before any answer", [](UpstreamConn&) -> asio::awaitable<void> { co_return; }, {}, 502},
      {"closed mid-head",
       [](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write("HTTP/1.1 200 OK\r\nContent-Le"); }, {},
       502},
      {"closed mid-body",
       [](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(head(200, {}, 10) + "abc"); }, {}, 502},
      {"silent", [](UpstreamConn& c) -> asio::awaitable<void> { co_await c.wait_client_close(); }, quick_idle, 504},
      {"dripping", drip, quick_call, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeUpstream up(c.script);
    auto got = dispatch(settings(up.url("/v1"), {}, c.limits), "c", "{}");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(kind_name(got.error()), "BadGateway") << text_of(got.error());
    EXPECT_EQ(std::get<BadGateway>(got.error()).status, c.status);
    EXPECT_TRUE(text_of(got.error()).starts_with("proxy connector c ")) << text_of(got.error());
  }
  // The streaming passthrough: the same before the head.
  FakeUpstream silent([](UpstreamConn& c) -> asio::awaitable<void> { co_await c.wait_client_close(); });
  auto request = forwarded(silent.origin(), "/p", "");
  // The limits were given to the registry's client, and the passthrough is timed out by them too,
  // although its upstream is not in the registry.
  auto got = dispatch(settings("http://127.0.0.1:9/", {}, quick_idle), "passthrough", "", &request);
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(kind_name(got.error()), "BadGateway") << text_of(got.error());
  EXPECT_EQ(std::get<BadGateway>(got.error()).status, 504u);
}

// A call past the per-origin bound of calls in flight sends nothing and is
// answered 503 with a text that names no upstream; the held call goes on.
TEST_F(DispatchTest, ACallPastTheOriginBoundIsUnavailable) {
  // Set when the first request has reached the upstream. Without waiting for it the second call
  // could start first and take the single place itself.
  std::promise<void> reached;
  std::atomic<int> requests{0};
  FakeUpstream hang([&](UpstreamConn& c) -> asio::awaitable<void> {
    // A promise may be set once and throws the second time, so only the first request sets it. The
    // same counter later shows that no second request came.
    if (requests.fetch_add(1) == 0) reached.set_value();
    co_await c.wait_client_close();
  });
  const DispatchSettings s = settings(hang.url("/v1"), {}, proxy::ClientLimits{.max_origin_calls = 1});
  asio::cancellation_signal stop;
  // Starts the first try without waiting for it, since it has to stay in flight while the second
  // runs. The slot is what lets the test end it later, because the upstream never answers.
  auto held = asio::co_spawn(loop_.executor(),
                             dispatch_one(s, "0000000000000000000000000000002a", "key:alice", "c", "{}", std::nullopt,
                                          nullptr),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  reached.get_future().wait();
  auto got = dispatch(s, "c", "{}");
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(kind_name(got.error()), "Unavailable") << text_of(got.error());
  EXPECT_EQ(text_of(got.error()), kUpstreamBusyText);
  EXPECT_EQ(requests.load(), 1) << "the refused call sent nothing";
  // A cancellation signal must not be used from two threads at once, so it is emitted on the loop,
  // where the try it stops is running.
  asio::post(loop_.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  // Waits without looking at the result: the cancelled try still refers to `s` and to the signal,
  // which are locals here, so it has to be over before they are destroyed.
  held.wait();
}

// The upstream would write for ever. Its gate opens only after a write has failed, so reaching the
// end shows that dropping the stream closes the connection.
TEST_F(DispatchTest, ClientThatGoesAwayMidStreamCancelsThePassthroughUpstream) {
  auto ended = make_gate();
  FakeUpstream up([ended](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true));
    const std::string piece = chunk(std::string(4096, 'p'));
    while (co_await c.write(piece)) {
    }
    ended->set();
  });
  auto request = forwarded(up.origin(), "/s", "");
  auto got = dispatch(settings(up.url("/")), "passthrough", "", &request);
  ASSERT_TRUE(got.has_value());
  // Reading one real piece first makes sure that the stream is running, so the drop happens in the
  // middle of it and not before it starts.
  EXPECT_FALSE(next_text(*std::get<1>(got->body)).starts_with("<"));
  got->body = std::string();  // the client went away: the stream is destroyed
  // The wait is bounded, so a connection that stays open makes the test fail instead of hang.
  EXPECT_TRUE(loop_.run(ended->wait(20s)));
}

// The same drop with a relay task and the keepalive framing between the client and the upstream:
// destroying the outer stream has to stop them both for the upstream to notice.
TEST_F(DispatchTest, ClientThatGoesAwayMidStreamCancelsTheProxyUpstream) {
  auto ended = make_gate();
  FakeUpstream up([ended](UpstreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.write(head(200, {}, std::nullopt, true));
    const std::string piece = chunk(std::string(4096, 'q'));
    while (co_await c.write(piece)) {
    }
    ended->set();
  });
  config::ProxyConnectorCfg row;
  row.stream_response = true;
  auto got = dispatch(settings(up.url("/v1"), row), "c", "{}");
  ASSERT_TRUE(got.has_value());
  auto& stream = *std::get<1>(got->body);
  EXPECT_EQ(next_text(stream), ": keepalive\n\n");
  // The first item was only the keepalive comment, which is sent without the upstream. This second
  // read is the one that proves data is flowing. `stream` must not be used after the next line,
  // which destroys what it refers to.
  EXPECT_FALSE(next_text(stream).starts_with("<"));
  got->body = std::string();
  EXPECT_TRUE(loop_.run(ended->wait(20s)));
}

}  // namespace
}  // namespace zelm::pipeline

namespace zelm::pipeline {
namespace {

// Sets one environment variable for a scope.
class ScopedEnv {
 public:
  // Copies the old value before setting the new one, because the pointer from getenv may no longer
  // hold after a change. Only the pointer to the name is kept, so the name must outlive the
  // object; the uses here pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed and not left empty, since unset and empty are
  // different states. Objects in one scope are undone in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Viewed, not copied.
  const char* name_;
  // Absent when the variable was not set on entry.
  std::optional<std::string> old_;
};

// The two upstreams give different bodies, so the body alone tells which way the request went.
TEST_F(DispatchTest, EnvironmentProxyCarriesOnlyRequestsToAdmittedHosts) {
  FakeUpstream proxy([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "via proxy")); });
  FakeUpstream up([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "direct")); });
  ScopedEnv http_proxy("http_proxy", proxy.origin());
  // Both spellings are overridden, so an exemption for local addresses in the environment that
  // runs the tests cannot keep the request away from the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv NO_PROXY("NO_PROXY", "");

  auto s = settings(up.url("/v1"));
  // The list does not name the connector's host, and yet the connector is reached: for proxy
  // connectors the list decides about the environment's proxy, not about whether they may dial.
  s.egress = std::make_shared<const egress::EgressState>(egress::build_state({"some.other.host"}));
  auto direct = dispatch(s, "c", "{}");
  ASSERT_TRUE(direct.has_value()) << text_of(direct.error());
  EXPECT_EQ(std::get<0>(direct->body), "direct");
  EXPECT_TRUE(proxy.requests().empty());

  s.egress = std::make_shared<const egress::EgressState>(egress::build_state({"127.0.0.1"}));
  auto proxied = dispatch(s, "c", "{}");
  ASSERT_TRUE(proxied.has_value()) << text_of(proxied.error());
  EXPECT_EQ(std::get<0>(proxied->body), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, up.url("/v1"));  // absolute form: a forward proxy's request
}

}  // namespace
}  // namespace zelm::pipeline

namespace zelm::pipeline {
namespace {

// WebAssembly connectors, with the components the plug-in host's tests
// build.
class ComponentDispatchTest : public DispatchTest {
 protected:
  // Skips the test when the built components are not there, so the rest of the suite runs without
  // them. The body is then not run, but TearDown still is.
  void SetUp() override {
    const char* dir = std::getenv("ZELM_PLUGIN_FIXTURES");
    if (dir == nullptr || !std::filesystem::exists(std::string(dir) + "/connector.wasm")) GTEST_SKIP();
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test processes that run side by side out of each other's directories.
    connectors_ = std::filesystem::path(tmp ? tmp : "/tmp") / ("zelm-dispatch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(connectors_);
    // The copy's file name without its ending becomes the connector's id, which is why the tests
    // dispatch to "wasm1" and "plain". Overwriting lets a directory left behind by an earlier run
    // be used again.
    std::filesystem::copy_file(std::string(dir) + "/connector.wasm", connectors_ / "wasm1.wasm",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(std::string(dir) + "/inference-only.wasm", connectors_ / "plain.wasm",
                               std::filesystem::copy_options::overwrite_existing);
    supervisor_ = std::make_shared<plugins::ConnectorSupervisor>(plugins::SupervisorOptions{&pool_, nullptr, nullptr});
    ASSERT_TRUE(supervisor_->load_connector_dir(connectors_.string()));
  }
  // After a skip the path is still empty and there is nothing to remove.
  void TearDown() override { std::filesystem::remove_all(connectors_); }
  // Sets neither a registry nor an egress list, so whatever id is passed goes to the component
  // kind.
  DispatchSettings component_settings() {
    DispatchSettings s;
    s.metrics = &metrics_;
    s.keepalive = 1h;
    s.components = supervisor_;
    return s;
  }

  // Declared before the supervisor, which is given its address, so that it is destroyed after the
  // fixture's hold on the supervisor is released.
  runtime::BlockingPool pool_{4};
  std::filesystem::path connectors_;
  std::shared_ptr<plugins::ConnectorSupervisor> supervisor_;
};

// The component echoes what it was given as method, path, query, number of headers and body,
// joined by "|". "|||0|hello" therefore shows the empty request that goes with a bare body.
TEST_F(ComponentDispatchTest, WholeAnswersAndTheirStatuses) {
  const auto s = component_settings();
  auto whole = dispatch(s, "wasm1", "hello");
  ASSERT_TRUE(whole) << text_of(whole.error());
  EXPECT_EQ(whole->status, 200);  // the component's 0
  EXPECT_EQ(whole->content_type, "application/json");
  EXPECT_EQ(std::get<std::string>(whole->body), "|||0|hello");

  auto forwarded_call = [&] {
    ForwardedRequest r;
    r.method = "PUT";
    r.path = "/x";
    r.query = "q=1";
    r.headers.add("a", "1");
    r.body = "fwd";
    // The separate body is "ignored" and the echo shows "fwd" with one header, so the forwarded
    // request replaces the body argument as a whole.
    return dispatch(s, "wasm1", "ignored", &r);
  }();
  ASSERT_TRUE(forwarded_call);
  EXPECT_EQ(std::get<std::string>(forwarded_call->body), "PUT|/x|q=1|1|fwd");

  // A status from 200 to 599 is passed on as an answer even when it reports an error; it is
  // neither classified nor turned into a failure.
  EXPECT_EQ(dispatch(s, "wasm1", "status:404")->status, 404);
  // Two rows lie outside the allowed statuses and give a 502. The "fail:" rows make the component
  // itself report an error, whose text goes through the same classification as a proxy failure:
  // "returned 404 " gives BadRequest, "returned 503" gives Unavailable, and "boom", with no status
  // in it, gives Internal.
  struct Case {
    std::string body;
    std::string kind;
    std::string text;
  } cases[] = {
      {"status:99", "BadGateway", "connector answered status 99\n"},
      {"status:600", "BadGateway", "connector answered status 600\n"},
      {"trap", "Internal", "internal: call_infer trapped"},
      {"fail:upstream returned 404 ", "BadRequest", "upstream returned 404 "},
      {"fail:upstream returned 503", "Unavailable", "upstream returned 503"},
      {"fail:boom", "Internal", "boom"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(s, "wasm1", c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(kind_name(r.error()), c.kind) << c.body;
    EXPECT_EQ(text_of(r.error()), c.text) << c.body;
  }
}

TEST_F(ComponentDispatchTest, StreamsFallBackToTheWholeCall) {
  // Not const, because the deadline is shortened further down; the two streaming calls before that
  // run with the default one.
  auto s = component_settings();
  auto streamed = dispatch(s, "wasm1", R"({"stream":true})");
  ASSERT_TRUE(streamed);
  auto& body = std::get<ChunkStreamPtr>(streamed->body);
  EXPECT_EQ(next_text(*body), kKeepaliveComment);
  EXPECT_EQ(rest(*body), "chunk-0\nchunk-1\n");

  // No streaming interface: the whole answer instead.
  auto plain = dispatch(s, "plain", R"({"stream":true})");
  ASSERT_TRUE(plain);
  // The other half of the fallback: the caller asked for a stream and gets a string, so code that
  // reads the answer must look at which alternative it holds and not rely on the request.
  EXPECT_TRUE(std::holds_alternative<std::string>(plain->body));

  // Shortened so that the call that does not finish is given up after one second instead of the
  // default 120. The text checked below names the deadline in seconds, so the two must be changed
  // together.
  s.component_deadline = 1s;
  auto spin = dispatch(s, "wasm1", "spin");
  ASSERT_FALSE(spin);
  EXPECT_EQ(text_of(spin.error()), "connector wasm1 timed out after 1s");
}

}  // namespace
}  // namespace zelm::pipeline
