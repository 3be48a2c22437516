#include "hub/ingress/infer_routes.h"

#include <gtest/gtest.h>

#include "hub/ingress/test_support.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
using testing::request;
using testing::run;

TEST(PathSegment, Decoding) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
    const char* why;
  } cases[] = {
      {"c1", "c1", "plain"},
      {"c%201", "c 1", "escaped space"},
      {"%e2%82%AC", "\xe2\x82\xac", "either hex case"},
      {"a%zz", "a%zz", "not an escape"},
      {"a%2", "a%2", "escape cut short"},
      {"%", "%", "lone percent"},
      {"%ff", std::nullopt, "decodes to invalid UTF-8"},
      {"%c3", std::nullopt, "truncated sequence"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_path_segment(c.raw), c.decoded) << c.why;
}

// A state whose inference entry records what it was handed.
struct Recorder {
  std::optional<pipeline::InferCall> call;
  state::HubState state() {
    state::HubState s;
    auto entries = std::make_shared<pipeline::Entries>();
    entries->infer = [this](const state::HubState&, pipeline::InferCall c) -> asio::awaitable<net::Response> {
      call = std::move(c);
      co_return net::make_response(200, "text/plain", "from the pipeline");
    };
    entries->passthrough = [](const state::HubState&, net::Request r, installs::InstallContext*) -> asio::awaitable<net::Response> {
      co_return net::make_response(202, "text/plain", "passed " + r.method + " " + r.path);
    };
    s.pipeline_entries = std::move(entries);
    return s;
  }
};

TEST(InferHandler, HandsTheDecodedCallToThePipeline) {
  Recorder rec;
  Handler handler = infer_handler(rec.state());

  RouteRequest one = request("POST", "/v1/infer/c%201", {{"connector", "c%201"}}, "{\"x\":1}");
  one.request.headers.add("authorization", "Bearer k");
  net::Response r = run(handler, std::move(one));
  EXPECT_EQ(r.status, 200U);
  EXPECT_EQ(r.body, "from the pipeline");
  ASSERT_TRUE(rec.call);
  EXPECT_EQ(rec.call->connector, "c 1");
  EXPECT_EQ(rec.call->model, std::nullopt);
  EXPECT_EQ(rec.call->body, "{\"x\":1}");
  EXPECT_EQ(rec.call->peer.ip, "127.0.0.1");
  EXPECT_EQ(rec.call->headers.get("authorization"), "Bearer k");

  rec.call.reset();
  run(handler, request("POST", "/v1/infer/c1/m1", {{"connector", "c1"}, {"model", "m1"}}));
  ASSERT_TRUE(rec.call);
  EXPECT_EQ(rec.call->connector, "c1");
  EXPECT_EQ(rec.call->model, "m1");
  EXPECT_EQ(rec.call->body, "") << "an empty body is the pipeline's to judge";
}

TEST(InferHandler, RefusesSegmentsThatAreNotUtf8BeforeThePipeline) {
  Recorder rec;
  Handler handler = infer_handler(rec.state());
  for (auto captures : {std::map<std::string, std::string, std::less<>>{{"connector", "%ff"}},
                        std::map<std::string, std::string, std::less<>>{{"connector", "c1"}, {"model", "m%c3"}}}) {
    net::Response r = run(handler, request("POST", "/v1/infer/x", captures));
    EXPECT_EQ(r.status, 400U);
    EXPECT_EQ(r.body, "Invalid URL: a path segment is not valid UTF-8 after percent-decoding");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(rec.call);
}

TEST(InferHandler, WithoutThePipelineAnswersNotImplemented) {
  net::Response r = run(infer_handler(state::HubState{}), request("POST", "/v1/infer/c1", {{"connector", "c1"}}));
  EXPECT_EQ(r.status, 501U);
  EXPECT_EQ(r.body, "not implemented\n");
  net::Response f = run(passthrough_fallback(state::HubState{}), request("GET", "/anything"));
  EXPECT_EQ(f.status, 501U);
  EXPECT_EQ(f.body, "not implemented\n");
}

TEST(PassthroughFallback, HandsTheWholeRequestOver) {
  Recorder rec;
  net::Response r = run(passthrough_fallback(rec.state()), request("DELETE", "/v1/whatever"));
  EXPECT_EQ(r.status, 202U);
  EXPECT_EQ(r.body, "passed DELETE /v1/whatever");
}

}  // namespace
}  // namespace zelm::ingress
