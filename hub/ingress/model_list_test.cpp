/*
 * Runs the model-list handler against a fake passthrough and checks what the client would receive.
 * Fixture builds a hub state whose callbacks return a canned answer and canned local entries, and
 * get() sends one request through the real handler. Chunks stands in for a streamed upstream body,
 * so the same merge, relay and size rules can be checked for whole and streamed answers.
 */
#include "hub/ingress/model_list.h"

#include <gtest/gtest.h>

#include <deque>

#include "hub/ingress/test_support.h"
#include "net/server/response_stream.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
using testing::request;
using testing::run;

// Chunks handed out one by one, then the end or an error.
class Chunks final : public net::ResponseStream {
 public:
  Chunks(std::deque<std::string> chunks, std::optional<std::string> error = std::nullopt)
      : chunks_(std::move(chunks)), error_(std::move(error)) {}
  // Queued chunks go first, so an error given to the constructor arrives only after the last of
  // them; without one, an empty optional marks the end.
  asio::awaitable<std::optional<std::expected<net::SharedChunk, std::string>>> next() override {
    if (!chunks_.empty()) {
      auto chunk = std::make_shared<const std::string>(std::move(chunks_.front()));
      chunks_.pop_front();
      co_return chunk;
    }
    if (error_) co_return std::unexpected(*error_);
    co_return std::nullopt;
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<std::string> error_;
};

// The body is moved into r first, so the length is taken from r.body. text/plain and x-upstream
// are markers: a merge must replace the first and keep the second.
net::Response upstream_answer(unsigned status, std::string body) {
  net::Response r = net::make_response(status, "text/plain", std::move(body));
  r.headers.add("content-length", std::to_string(r.body.size()));
  r.headers.add("x-upstream", "1");
  return r;
}

// A state whose passthrough answers `answer` (built afresh per call) and
// whose local backends list `entries`; `seen` records the handed request.
struct Fixture {
  std::function<net::Response()> answer{};
  std::vector<json::Value> entries{};
  std::optional<net::Request> seen{};

  // Both callbacks capture this, so the fixture has to outlive the returned state and any handler
  // made from it.
  state::HubState state() {
    state::HubState s;
    auto e = std::make_shared<pipeline::Entries>();
    e->passthrough = [this](const state::HubState&, net::Request r, installs::InstallContext*) -> asio::awaitable<net::Response> {
      seen = r;
      co_return answer();
    };
    s.pipeline_entries = std::move(e);
    s.views.local_model_entries = [this] { return entries; };
    return s;
  }
  net::Response get() { return run(model_list_handler(state()), request("GET", "/v1/models")); }
};

json::Value local(std::string id) {
  json::Object o;
  o.emplace_back("id", std::move(id));
  o.emplace_back("object", "model");
  return json::Value(std::move(o));
}

TEST(ModelList, MergesTheLocalEntriesIntoTheUpstreamList) {
  struct Case {
    std::string upstream;
    std::string merged;
    const char* why;
  } cases[] = {
      {R"({"object":"list","data":[{"owned_by":"u","id":"up"}]})",
       R"({"data":[{"id":"up","owned_by":"u"},{"id":"kokoro","object":"model"}],"object":"list"})",
       "members sorted at every level, local entries last"},
      {R"([{"id":"up"}])", R"([{"id":"up"},{"id":"kokoro","object":"model"}])", "a bare array"},
      {R"( {"data":[],"z":{"b":1,"a":[1.5,-2,"\u00e9"]}} )",
       "{\"data\":[{\"id\":\"kokoro\",\"object\":\"model\"}],\"z\":{\"a\":[1.5,-2,\"\xc3\xa9\"],\"b\":1}}",
       "white space dropped, numbers and strings kept"},
  };
  for (const auto& c : cases) {
    Fixture f{.answer = [&] { return upstream_answer(200, c.upstream); }, .entries = {local("kokoro")}};
    net::Response r = f.get();
    EXPECT_EQ(r.status, 200U) << c.why;
    EXPECT_EQ(r.body, c.merged) << c.why;
    EXPECT_EQ(r.headers.get("content-type"), "application/json") << c.why;
    EXPECT_FALSE(r.headers.contains("content-length")) << c.why;
    EXPECT_EQ(r.headers.get("x-upstream"), "1") << c.why;
  }
}

// The rows leave at different points. The first has no entries and 401, 404 and 302 fail the
// status check, so those bodies are never parsed. The other six reach merge_model_list, which
// finds no usable list and returns before touching body or headers.
TEST(ModelList, AnswersThatAreNotAListPassThroughUnchanged) {
  struct Case {
    unsigned status;
    std::string body;
    std::vector<json::Value> entries;
    const char* why;
  } cases[] = {
      {200, R"({"data":[]})", {}, "no local backends"},
      {401, R"({"data":[]})", {local("k")}, "upstream refusal"},
      {404, "not found", {local("k")}, "upstream 404"},
      {302, R"([])", {local("k")}, "status outside 2xx"},
      {200, "not json", {local("k")}, "not JSON"},
      {200, R"({"data":{}})", {local("k")}, "data is no array"},
      {200, R"({"models":[]})", {local("k")}, "no data member"},
      {200, R"("text")", {local("k")}, "a string"},
      {200, R"({"a":1,"a":2})", {local("k")}, "duplicate keys are refused by the reader"},
      {200, R"({"data":[]} x)", {local("k")}, "trailing characters"},
  };
  for (const auto& c : cases) {
    Fixture f{.answer = [&] { return upstream_answer(c.status, c.body); }, .entries = c.entries};
    net::Response r = f.get();
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.body, c.body) << c.why;
    EXPECT_EQ(r.headers.get("content-type"), "text/plain") << c.why;
    EXPECT_EQ(r.headers.get("content-length"), std::to_string(c.body.size())) << c.why;
  }
}

TEST(ModelList, HandsTheRequestToThePassthroughUnchanged) {
  Fixture f{.answer = [] { return upstream_answer(200, "[]"); }};
  RouteRequest req = request("GET", "/v1/models");
  req.request.target = "/v1/models?x=1";
  req.request.query = "x=1";
  req.request.headers.add("authorization", "Bearer k");
  run(model_list_handler(f.state()), std::move(req));
  ASSERT_TRUE(f.seen);
  EXPECT_EQ(f.seen->method, "GET");
  EXPECT_EQ(f.seen->target, "/v1/models?x=1");
  EXPECT_EQ(f.seen->headers.get("authorization"), "Bearer k");
}

TEST(ModelList, StreamedAnswers) {
  // Without local entries the stream itself goes back.
  Fixture plain{.answer = [] {
    net::Response r = net::make_response(200, "application/json", "");
    r.stream = std::make_shared<Chunks>(std::deque<std::string>{"[", "]"});
    return r;
  }};
  net::Response relayed = plain.get();
  // With no entries model_list returns before read_whole, which would have taken the stream out of
  // the answer.
  EXPECT_NE(relayed.stream, nullptr);

  // The copied callback builds a fresh Chunks on each call, so the stream used above does not
  // matter here. Its two chunks join to [] before parsing; neither is valid JSON alone.
  Fixture merged{.answer = plain.answer, .entries = {local("k")}};
  net::Response r = merged.get();
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(r.body, R"([{"id":"k","object":"model"}])");

  Fixture failed{.answer = [] {
                   net::Response r = net::make_response(200, "application/json", "");
                   // The first chunk arrives and then the error, so the fragment already collected
                   // is dropped and the upstream's 200 becomes a 502.
                   r.stream = std::make_shared<Chunks>(std::deque<std::string>{"[{"}, "upstream reset");
                   return r;
                 },
                 .entries = {local("k")}};
  net::Response cut = failed.get();
  EXPECT_EQ(cut.status, 502U);
  EXPECT_EQ(cut.body, "model list unreadable\n");
  EXPECT_EQ(cut.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(ModelList, BodiesAreReadUpToFourMebibytes) {
  // {"data":[],"p":"xxx..."} of exactly the limit, then one byte more.
  const std::string head = R"({"data":[],"p":")";
  // head is 16 bytes and the closing quote and brace are 2, so 4,194,286 x's fill the body to
  // exactly 4,194,304; the longer body below has one x more.
  const std::string at_limit = head + std::string(kModelListMaxBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 4'194'304U);
  const std::string over = head + std::string(kModelListMaxBytes - head.size() - 1, 'x') + "\"}";

  for (bool streamed : {false, true}) {
    auto answer_of = [streamed](const std::string& body) {
      return [streamed, body] {
        if (!streamed) return upstream_answer(200, body);
        net::Response r = net::make_response(200, "application/json", "");
        std::deque<std::string> chunks;
        // At the limit this gives 64 full chunks. The longer body adds a 65th of one byte, which
        // read_whole meets with no room left.
        for (std::size_t at = 0; at < body.size(); at += 65'536) chunks.push_back(body.substr(at, 65'536));
        r.stream = std::make_shared<Chunks>(std::move(chunks));
        return r;
      };
    };
    Fixture fits{.answer = answer_of(at_limit), .entries = {local("k")}};
    net::Response ok = fits.get();
    EXPECT_EQ(ok.status, 200U) << streamed;
    // The merged body is 27 bytes longer than the limit, which bounds what is read from the
    // upstream and not what is sent.
    EXPECT_TRUE(ok.body.starts_with(R"({"data":[{"id":"k","object":"model"}],"p":"xxx)")) << streamed;

    Fixture big{.answer = answer_of(over), .entries = {local("k")}};
    net::Response refused = big.get();
    EXPECT_EQ(refused.status, 502U) << streamed;
    EXPECT_EQ(refused.body, "model list unreadable\n") << streamed;

    // No entries means no reading, so the size limit does not apply and the long body goes back
    // with its 200.
    Fixture untouched{.answer = answer_of(over)};
    net::Response same = untouched.get();
    EXPECT_EQ(same.status, 200U) << streamed;
    if (streamed) {
      EXPECT_NE(same.stream, nullptr);
    } else {
      EXPECT_EQ(same.body, over);
    }
  }
}

// model_list answers at its first check, before it uses the request or asks for local entries.
TEST(ModelList, WithoutThePassthroughEntryTheRouteIsNotImplemented) {
  state::HubState s;
  net::Response r = run(model_list_handler(s), request("GET", "/v1/models"));
  EXPECT_EQ(r.status, 501U);
  EXPECT_EQ(r.body, "not implemented\n");
}

}  // namespace
}  // namespace zelm::ingress
